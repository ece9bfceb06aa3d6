// What stopped a conversion call: the kind and length of the sequence in
// front of which the call failed, read back with CTL_GET_STOP, through the
// module's entry point and through engine states made by hand.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "hkiconv/icv_module.h"
#include "support/test_support.h"

namespace {

struct Call {
    unsigned int consumed = 0;
    int error = 0;  // errno of a failed call, 0 on success
};

Call call(void *handle, hktest::ConvertFn fn, std::string_view input, unsigned int room = 4096) {
    std::vector<char> out(room + 1);
    const char *in = input.data();
    unsigned int left = static_cast<unsigned int>(input.size());
    char *op = out.data();
    unsigned int free = room;
    errno = 0;
    const unsigned int r = fn(handle, &in, &left, &op, &free);
    return {static_cast<unsigned int>(input.size()) - left, r == ICV_ERROR ? errno : 0};
}

int stop_of(void *handle) {
    int arg = -7;
    errno = 12345;
    EXPECT_EQ(_icv_iconvctl(handle, CTL_GET_STOP, &arg), 0);
    EXPECT_EQ(errno, 12345) << "success leaves errno alone";
    return arg;
}

unsigned int engine_call(void *handle, const char **inbuf, unsigned int *inbytesleft,
                         char **outbuf, unsigned int *outbytesleft) {
    return _generic_iconv(static_cast<conv_state *>(handle), inbuf, inbytesleft, outbuf,
                          outbytesleft);
}

struct StopCase {
    const char *name;
    std::string input;
    int behavior;
    int error;
    unsigned int consumed;
    int stop;  // the expected record: kind | length, or 0
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class ModuleStop : public testing::TestWithParam<StopCase> {};

// Each case as it stands, behind a short ASCII run (a call the short road
// answers) and behind a long one, so that the pairing's bulk step runs
// before the character that stops the call.
TEST_P(ModuleStop, KindAndLengthOfTheSequenceInFrontOfWhichTheCallStopped) {
    const StopCase &c = GetParam();
    for (const unsigned int prefix : {0u, 20u, 100u}) {
        void *h = _icv_open_attr(c.behavior, nullptr);
        ASSERT_NE(h, ICV_NO_HANDLE);
        const std::string input = std::string(prefix, 'a') + c.input;
        const Call r = call(h, _icv_iconv, input);
        EXPECT_EQ(r.error, c.error) << c.name << " behind " << prefix;
        EXPECT_EQ(r.consumed, prefix + c.consumed) << c.name << " behind " << prefix;
        EXPECT_EQ(stop_of(h), c.stop) << c.name << " behind " << prefix;
        _icv_close(h);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleStop,
    testing::Values(
        StopCase{"byte_80", "A\x80" "B", 0, EILSEQ, 1, ICV_STOP_ILLEGAL | 1},
        StopCase{"byte_ff_first", "\xff", 0, EILSEQ, 0, ICV_STOP_ILLEGAL | 1},
        StopCase{"lead_then_80", "A\xa4\x80", 0, EILSEQ, 1, ICV_STOP_ILLEGAL | 2},
        StopCase{"lead_then_ff", "\xa4\xff" "B", 0, EILSEQ, 0, ICV_STOP_ILLEGAL | 2},
        StopCase{"unmapped_pair", "A\x81\x40" "B", 0, EILSEQ, 1, ICV_STOP_UNMAPPED | 2},
        StopCase{"lead_at_end", "AB\xa4", 0, EINVAL, 2, ICV_STOP_INCOMPLETE | 1},
        StopCase{"clean", "AB\xa4\x40", 0, 0, 4, 0},
        StopCase{"composed", "\x88\x62", 0, 0, 2, 0},
        StopCase{"dropped", "A\x80\x81\x40" "B", BEHAV_ILLEGAL_DROP, 0, 5, 0},
        StopCase{"substituted", "A\x80\x81\x40" "B", BEHAV_ILLEGAL_SUBSTITUTE, 0, 5, 0},
        StopCase{"escaped", "A\x80\x81\x40" "B", BEHAV_ILLEGAL_HEX, 0, 5, 0},
        StopCase{"nul", std::string("A\0B", 3), 0, 0, 3, 0}),
    [](const testing::TestParamInfo<StopCase> &p) { return std::string(p.param.name); });

class StopRecord : public testing::Test {
protected:
    void SetUp() override {
        h_ = _icv_open();
        ASSERT_NE(h_, ICV_NO_HANDLE);
    }
    void TearDown() override { _icv_close(h_); }
    void *h_ = nullptr;
};

// A caller that skips the length it was told and goes on reaches every stop
// of the text in turn and then its end.
TEST_F(StopRecord, SkippingTheReportedLengthGoesOnBehindTheSequence) {
    const std::string text = "A\x81\x40" "B\xa4\x80" "C\x80" "D\xa4";
    std::string_view rest = text;
    std::vector<int> stops;
    for (int guard = 0; guard < 10; ++guard) {
        const Call r = call(h_, _icv_iconv, rest);
        rest.remove_prefix(r.consumed);
        if (r.error != EILSEQ) {
            EXPECT_EQ(r.error, EINVAL);
            stops.push_back(stop_of(h_));
            break;
        }
        const int stop = stop_of(h_);
        stops.push_back(stop);
        rest.remove_prefix(static_cast<unsigned int>(stop) & ICV_STOP_LENGTH_MASK);
    }
    EXPECT_EQ(stops, (std::vector<int>{ICV_STOP_UNMAPPED | 2, ICV_STOP_ILLEGAL | 2,
                                       ICV_STOP_ILLEGAL | 1, ICV_STOP_INCOMPLETE | 1}));
    EXPECT_EQ(rest, "\xa4");
}

// The record speaks for the last call only: a call that succeeds, one that
// runs out of room and a flush each leave none behind.
TEST_F(StopRecord, EveryLaterCallReplacesIt) {
    const auto stopped = [this] {
        EXPECT_EQ(call(h_, _icv_iconv, "\x81\x40").error, EILSEQ);
        EXPECT_EQ(stop_of(h_), ICV_STOP_UNMAPPED | 2);
    };
    stopped();
    EXPECT_EQ(call(h_, _icv_iconv, "AB").error, 0);
    EXPECT_EQ(stop_of(h_), 0);

    stopped();
    EXPECT_EQ(call(h_, _icv_iconv, "\xa4\x40", 2).error, E2BIG);
    EXPECT_EQ(stop_of(h_), 0);

    stopped();
    char out[8];
    char *op = out;
    unsigned int free = sizeof out;
    ASSERT_EQ(_icv_iconv(h_, nullptr, nullptr, &op, &free), 0u);
    EXPECT_EQ(stop_of(h_), 0);

    stopped();
    ASSERT_EQ(_icv_iconv(h_, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(stop_of(h_), 0);

    // Another stop replaces the first.
    stopped();
    EXPECT_EQ(call(h_, _icv_iconv, "\xa4").error, EINVAL);
    EXPECT_EQ(stop_of(h_), ICV_STOP_INCOMPLETE | 1);
    EXPECT_EQ(call(h_, _icv_iconv, "").error, 0);
    EXPECT_EQ(stop_of(h_), 0);
}

TEST_F(StopRecord, AFreshHandleHasNone) { EXPECT_EQ(stop_of(h_), 0); }

// The record is the last field of the state: every field before it keeps
// its place, and on 64-bit systems it takes what was padding.
TEST(StopLayout, NoEarlierFieldMoves) {
    EXPECT_EQ(offsetof(conv_state, stop), offsetof(conv_state, hex_buf_len) + sizeof(int));
    if (sizeof(void *) == 8) {
        EXPECT_EQ(offsetof(conv_state, hex_buf_len), 136u);
        EXPECT_EQ(sizeof(conv_state), 144u);
    }
}

// Engine states with a UTF-8 source: readers whose sequences are longer, a
// source read in the wide form and composition on input.
class EngineState {
public:
    EngineState(const encoding_desc *from, const encoding_desc *to, bool compose = false,
                int from_wchar = 0) {
        st_.from_enc = from;
        st_.to_enc = to;
        st_.from_wchar = from_wchar;
        EXPECT_EQ(_generic_iconv_open(&st_), 1);
        if (compose) {
            st_.comp_mode = 0;
            st_.comp_tab = unicode_comp_hk_tab;
            st_.comp_tab_len = 4;
        }
    }
    ~EngineState() { _generic_iconv_close(&st_); }
    EngineState(const EngineState &) = delete;
    EngineState &operator=(const EngineState &) = delete;
    void *handle() { return &st_; }

private:
    conv_state st_{};
};

struct EngineCase {
    const char *name;
    bool compose;
    int from_wchar;
    std::string input;
    int error;
    unsigned int consumed;
    int stop;
};

void PrintTo(const EngineCase &c, std::ostream *os) { *os << c.name; }

class EngineStop : public testing::TestWithParam<EngineCase> {};

TEST_P(EngineStop, KindAndLength) {
    const EngineCase &c = GetParam();
    EngineState s(&utf8_desc, c.compose ? &big5hk2008_desc : &utf8_desc, c.compose, c.from_wchar);
    const Call r = call(s.handle(), engine_call, c.input);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.consumed, c.consumed);
    EXPECT_EQ(stop_of(s.handle()), c.stop);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineStop,
    testing::Values(
        EngineCase{"broken_continuation", false, 0, "A\xc3\x41", EILSEQ, 1, ICV_STOP_ILLEGAL | 2},
        EngineCase{"broken_third_byte", false, 0, "\xe4\xb8\x41", EILSEQ, 0, ICV_STOP_ILLEGAL | 3},
        EngineCase{"stray_continuation", false, 0, "\x80", EILSEQ, 0, ICV_STOP_ILLEGAL | 1},
        EngineCase{"cut_three_byte_form", false, 0, "A\xe4\xb8", EINVAL, 1,
                   ICV_STOP_INCOMPLETE | 2},
        EngineCase{"cut_wide_character", false, 1, std::string("A\0\0\0\x42\0", 6), EINVAL, 4,
                   ICV_STOP_INCOMPLETE | 2},
        // A composition candidate takes its bytes; what stops the call is
        // the character behind it.
        EngineCase{"candidate_then_cut_mark", true, 0, "\xc3\xaa\xcc", EINVAL, 2,
                   ICV_STOP_INCOMPLETE | 1},
        EngineCase{"candidate_then_illegal", true, 0, "\xc3\xaa\x80", EILSEQ, 2,
                   ICV_STOP_ILLEGAL | 1}),
    [](const testing::TestParamInfo<EngineCase> &p) { return std::string(p.param.name); });

// A reader may report a sequence longer than the record can say; the record
// then holds the largest length it can.
int long_illegal_read(conv_state *st, const unsigned char *, unsigned int left, unsigned int *) {
    st->_errno = EILSEQ;
    return static_cast<int>(left);
}

TEST(EngineStopLength, ALongSequenceIsKeptAsTheLargestLength) {
    encoding_desc source = utf8_desc;
    source.read_char = long_illegal_read;
    EngineState s(&source, &utf8_desc);
    const Call r = call(s.handle(), engine_call, std::string(300, 'x'));
    EXPECT_EQ(r.error, EILSEQ);
    EXPECT_EQ(r.consumed, 0u);
    EXPECT_EQ(stop_of(s.handle()), ICV_STOP_ILLEGAL | ICV_STOP_LENGTH_MASK);
}

}  // namespace

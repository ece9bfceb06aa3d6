// The rules of a stream conversion through _icv_iconv: how far input and
// output move, what is returned and which errno is set, for ordinary text,
// full output, incomplete and illegal input under each behaviour flag, NUL,
// flush and reset. Every case runs through the engine objects linked into
// this binary and through the built module loaded with dlopen(), so the
// shipped file is held to the same rules.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hkiconv/icv_module.h"
#include "module_access.h"
#include "support/test_support.h"

namespace {

using hktest::Outcome;

// The entry points under test: linked in, or from the loaded module.
struct Api {
    const char *name;
    void *(*open_attr)(int, void *);
    hktest::ConvertFn iconv;
    void (*close)(void *);
    const comp_entry *comp_tab;
    const encoding_desc *from_desc;
    const encoding_desc *to_desc;
};

hkengine::LoadedModule &loaded_module() {
    static hkengine::LoadedModule module(HKICONV_MODULE_PATH);
    return module;
}

Api linked_api() {
    return {"linked", _icv_open_attr, _icv_iconv, _icv_close, unicode_comp_hk_tab, &big5hk2008_desc,
            &utf8_desc};
}

// The engine's own loop, which the module's entry point may bypass for
// speed; both must give the same outcome for every call.
unsigned int engine_iconv(void *h, const char **inbuf, unsigned int *inleft, char **outbuf,
                          unsigned int *outleft) {
    return _generic_iconv(static_cast<conv_state *>(h), inbuf, inleft, outbuf, outleft);
}

Api engine_api() {
    return {"engine", _icv_open_attr, engine_iconv, _icv_close, unicode_comp_hk_tab, &big5hk2008_desc,
            &utf8_desc};
}

Api module_api() {
    hkengine::LoadedModule &m = loaded_module();
    return {"module", m.open_attr, m.iconv, m.close, m.comp_tab,
            static_cast<const encoding_desc *>(m.symbol("big5hk2008_desc")),
            static_cast<const encoding_desc *>(m.symbol("utf8_desc"))};
}

// A handle that is closed again whatever the test's outcome.
struct Handle {
    Handle(const Api &api, int flags) : api_(api), h(api.open_attr(flags, nullptr)) {}
    ~Handle() {
        if (h != ICV_NO_HANDLE) api_.close(h);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    conv_state *st() const { return static_cast<conv_state *>(h); }
    const Api &api_;
    void *h;
};

class StreamTest : public ::testing::TestWithParam<Api> {
protected:
    void SetUp() override {
        if (std::string(GetParam().name) == "module") {
            ASSERT_TRUE(loaded_module().ok()) << loaded_module().error();
        }
    }
};

// Short names in test listings instead of gtest's byte dumps.
void PrintTo(const Api &api, std::ostream *os) { *os << api.name; }

std::string api_name(const ::testing::TestParamInfo<Api> &info) { return info.param.name; }

// ---------------------------------------------------------------------------
// One conversion call on a fresh handle: input, flags, free output bytes,
// and where the call must leave output, input, result and errno.

constexpr unsigned kRoom = 64;
constexpr int DROP = BEHAV_ILLEGAL_DROP;
constexpr int SUB = BEHAV_ILLEGAL_SUBSTITUTE;
constexpr int HEX = BEHAV_ILLEGAL_HEX;

struct CallCase {
    const char *name;
    std::string input;
    int flags;
    unsigned room;
    Outcome expected;
};

void PrintTo(const CallCase &c, std::ostream *os) { *os << c.name; }

Outcome ok(std::string out, std::size_t consumed) { return {std::move(out), consumed, 0, 0}; }
Outcome fail(std::string out, std::size_t consumed, int error) {
    return {std::move(out), consumed, ICV_ERROR, error};
}

const std::string kIdeo = "\xA1\x40";       // U+3000
const std::string kIdeoUtf8 = "\xE3\x80\x80";
const std::string kRepl = "\xEF\xBF\xBD";    // U+FFFD

const CallCase kCallCases[] = {
    // Ordinary text.
    {"Ascii", "Hello", 0, kRoom, ok("Hello", 5)},
    {"Ideograph", kIdeo, 0, kRoom, ok(kIdeoUtf8, 2)},
    {"Mixed", "A\xA4\x40\x88\x62" "B", 0, kRoom, ok("A\xE4\xB8\x80\xC3\x8A\xCC\x84" "B", 6)},
    {"PlaneTwo", "\x87\x45", 0, kRoom, ok("\xF0\xA7\x89\xA7", 2)},
    {"ComposedE", "\x88\xA3", 0, kRoom, ok("\xC3\xAA\xCC\x84", 2)},
    {"ReplacementRowIsNoError", "\xA1\x5A" "A", 0, kRoom, ok(kRepl + "A", 3)},
    {"NulIsWritten", std::string("A\0B", 3), 0, kRoom, ok(std::string("A\0B", 3), 3)},
    {"NulIsWrittenWithNulContinue", std::string("\0", 1), BEHAV_NUL_CONTINUE, kRoom,
     ok(std::string("\0", 1), 1)},
    {"LeadLeavesNulAsNextCharacter", std::string("\xA4\0A", 3), DROP, kRoom, ok(std::string("\0A", 2), 3)},

    // Illegal first bytes.
    {"Byte80Stops", kIdeo + "\x80", 0, kRoom, fail(kIdeoUtf8, 2, EILSEQ)},
    {"Byte80Dropped", kIdeo + "\x80", DROP, kRoom, ok(kIdeoUtf8, 3)},
    {"Byte80Substituted", kIdeo + "\x80", SUB, kRoom, ok(kIdeoUtf8 + kRepl, 3)},
    {"Byte80Escaped", kIdeo + "\x80", HEX, kRoom, ok(kIdeoUtf8 + "IL--80", 3)},
    {"ByteFFStops", "AB\xFF" "C", 0, kRoom, fail("AB", 2, EILSEQ)},
    {"ByteFFTakesOnlyItself", "\xFF\xA1\x40", DROP, kRoom, ok(kIdeoUtf8, 3)},
    {"ByteFFEscaped", "\xFF\xA1\x40", HEX, kRoom, ok("IL--FF" + kIdeoUtf8, 3)},

    // A lead byte followed by a byte that is no trail byte: an ASCII byte is
    // read again as the next character, a byte from 0x80 up is taken with
    // the lead byte.
    {"BadTrailStops", "\xA4\x0A" "A", 0, kRoom, fail("", 0, EILSEQ)},
    {"BadTrailDropped", "\xA4\x0A" "A", DROP, kRoom, ok("\nA", 3)},
    {"BadTrailSubstituted", "\xA4\x0A" "A", SUB, kRoom, ok(kRepl + "\nA", 3)},
    {"BadTrailEscaped", "\xA4\x0A" "A", HEX, kRoom, ok("IL--A4\nA", 3)},
    {"Trail7F", "\xA4\x7F", 0, kRoom, fail("", 0, EILSEQ)},
    {"Trail7FDropped", "\xA4\x7F", DROP, kRoom, ok("\x7F", 2)},
    {"TrailA0", "\xA4\xA0", 0, kRoom, fail("", 0, EILSEQ)},
    {"TrailA0Escaped", "\xA4\xA0" "A", HEX, kRoom, ok("IL--A4IL--A0A", 3)},
    {"TrailFF", "\xA4\xFF", DROP, kRoom, ok("", 2)},
    {"Trail3F", "\xA4\x3F", SUB, kRoom, ok(kRepl + "?", 2)},
    {"Trail20", "\xA4\x20", HEX, kRoom, ok("IL--A4 ", 2)},
    // The byte read again meets the output room on its own.
    {"NoRoomForByteAfterEscapedLead", "\xA4\x0A", HEX, 6, fail("IL--A4", 1, E2BIG)},

    // Well-formed pairs without a character.
    {"UnmappedStops", "A\xA3\xE1" "B", 0, kRoom, fail("A", 1, EILSEQ)},
    {"UnmappedDropped", "A\xA3\xE1" "B", DROP, kRoom, ok("AB", 4)},
    {"UnmappedSubstituted", "A\xA3\xE1" "B", SUB, kRoom, ok("A" + kRepl + "B", 4)},
    {"UnmappedEscaped", "\x81\x40", HEX, kRoom, ok("IL--81IL--40", 2)},
    {"UnmappedLead81Stops", "\x81\x40", 0, kRoom, fail("", 0, EILSEQ)},
    {"UnmappedC8A5", "\xC8\xA5", 0, kRoom, fail("", 0, EILSEQ)},
    {"Unmapped8766", "\x87\x66", 0, kRoom, fail("", 0, EILSEQ)},

    // The first of drop, substitute, hex that is set decides.
    {"DropBeforeSubstitute", "A\x80" "B", DROP | SUB, kRoom, ok("AB", 3)},
    {"DropBeforeHex", "A\x80" "B", DROP | HEX, kRoom, ok("AB", 3)},
    {"SubstituteBeforeHex", "A\x80" "B", SUB | HEX, kRoom, ok("A" + kRepl + "B", 3)},
    {"DropBeforeAll", "A\xA3\xE1" "B", DROP | SUB | HEX, kRoom, ok("AB", 4)},
    {"OtherBitsDoNotHandleIllegalInput", "A\x80",
     BEHAV_NUL_CONTINUE | BEHAV_NONID_DROP | BEHAV_NONID_HEX | BEHAV_NONID_TRANSLIT, kRoom,
     fail("A", 1, EILSEQ)},

    // Input that ends inside a character: the lead byte waits for more,
    // whatever the flags say, outside one-shot mode.
    {"LoneLeadAtEnd", "A\xA1", 0, kRoom, fail("A", 1, EINVAL)},
    {"LoneLeadOnly", "\xA1", 0, kRoom, fail("", 0, EINVAL)},
    {"LoneLeadNotDropped", "A\xA1", DROP, kRoom, fail("A", 1, EINVAL)},
    {"LoneLeadNotSubstituted", "A\xA1", SUB, kRoom, fail("A", 1, EINVAL)},
    {"LoneLeadNotEscaped", "A\xA1", HEX, kRoom, fail("A", 1, EINVAL)},
    {"LoneLeadFE", "\xFE", DROP | SUB | HEX, kRoom, fail("", 0, EINVAL)},

    // Output room: a character is written whole or not at all.
    {"NoRoomForIdeograph", kIdeo, 0, 2, fail("", 0, E2BIG)},
    {"ExactRoomForIdeograph", kIdeo, 0, 3, ok(kIdeoUtf8, 2)},
    {"NoRoomForComposed", "\x88\xA3", 0, 3, fail("", 0, E2BIG)},
    {"ExactRoomForComposed", "\x88\xA3", 0, 4, ok("\xC3\xAA\xCC\x84", 2)},
    {"NoRoomForPlaneTwo", "\x87\x45", 0, 3, fail("", 0, E2BIG)},
    {"StopsBeforeCharacterThatDoesNotFit", "A" + kIdeo, 0, 3, fail("A", 1, E2BIG)},
    {"OutputFullWithInputLeft", "AB", 0, 1, fail("A", 1, E2BIG)},
    {"OutputFullWithInputDone", "A", 0, 1, ok("A", 1)},
    {"NoRoomAtAll", "A", 0, 0, fail("", 0, E2BIG)},
    {"NoRoomForReplacement", "A\x80", SUB, 3, fail("A", 1, E2BIG)},
    {"NoRoomForEscape", "\x80", HEX, 5, fail("", 0, E2BIG)},
    {"ExactRoomForEscape", "\x80", HEX, 6, ok("IL--80", 1)},
    {"DroppedNeedsNoRoomButInputLeft", "A\x80" "B", DROP, 1, fail("A", 1, E2BIG)},
    // With the output full the next byte is not even read.
    {"FullBeforeIllegal", "AB\x80", 0, 2, fail("AB", 2, E2BIG)},
    {"IllegalWithRoomLeft", "AB\x80", 0, 3, fail("AB", 2, EILSEQ)},
};

std::string call_case_name(const ::testing::TestParamInfo<std::tuple<Api, CallCase>> &info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

class CallTable : public ::testing::TestWithParam<std::tuple<Api, CallCase>> {};

TEST_P(CallTable, OneCall) {
    const auto &[api, c] = GetParam();
    if (std::string(api.name) == "module") {
        ASSERT_TRUE(loaded_module().ok()) << loaded_module().error();
    }
    Handle h(api, c.flags);
    ASSERT_NE(h.h, ICV_NO_HANDLE);
    const Outcome got = hkengine::convert_with_room(api.iconv, h.h, c.input, c.room);
    EXPECT_EQ(got, c.expected) << "input [" << hktest::hex(c.input) << "] flags 0x" << std::hex
                               << c.flags << std::dec << " room " << c.room;
    // The condition stays in the state after the call.
    EXPECT_EQ(h.st()->_errno, c.expected.error);
    EXPECT_EQ(h.st()->non_id_count, 0u);
}

INSTANTIATE_TEST_SUITE_P(Stream, CallTable,
                         ::testing::Combine(::testing::Values(linked_api(), engine_api(), module_api()),
                                            ::testing::ValuesIn(kCallCases)),
                         call_case_name);

// ---------------------------------------------------------------------------

// A call stopped by E2BIG, repeated with the rest of the input and fresh
// room, ends with the output that one call with ample room gives.
TEST_P(StreamTest, RepeatingAfterFullOutputGivesTheSameText) {
    const Api &api = GetParam();
    const std::string input = "A\xA1\x40\x88\x62\x87\x45" "B\x88\xA5\xA1\x5A" + std::string("\0C", 2);
    Handle whole(api, 0);
    const Outcome once = hktest::convert_once(api.iconv, whole.h, input);
    ASSERT_EQ(once.result, 0u);
    ASSERT_EQ(once.consumed, input.size());
    for (unsigned room = 4; room <= 8; ++room) {
        Handle h(api, 0);
        std::string out;
        std::size_t pos = 0;
        for (int calls = 0; pos < input.size(); ++calls) {
            ASSERT_LT(calls, 64) << "no progress with room " << room;
            const Outcome part = hkengine::convert_with_room(api.iconv, h.h, input.substr(pos), room);
            out += part.output;
            pos += part.consumed;
            if (part.result == ICV_ERROR) {
                ASSERT_EQ(part.error, E2BIG) << "room " << room;
            }
        }
        EXPECT_EQ(hktest::hex(out), hktest::hex(once.output)) << "room " << room;
    }
}

TEST_P(StreamTest, ZeroInputReturnsZeroAndClearsErrno) {
    const Api &api = GetParam();
    Handle h(api, 0);
    for (unsigned room : {0u, 16u}) {
        char out[16];
        std::memset(out, 0x5A, sizeof out);
        const char *const src = "A";
        const char *in = src;
        unsigned inleft = 0;
        char *op = out;
        unsigned outleft = room;
        errno = EILSEQ;
        EXPECT_EQ(api.iconv(h.h, &in, &inleft, &op, &outleft), 0u) << "room " << room;
        EXPECT_EQ(errno, 0) << "room " << room;
        EXPECT_EQ(op, out);
        EXPECT_EQ(outleft, room);
        EXPECT_EQ(in, src);
        EXPECT_EQ(out[0], 0x5A);
    }
}

TEST_P(StreamTest, NullHandleIsEBADF) {
    const Api &api = GetParam();
    const char *in = "A";
    unsigned inleft = 1;
    char out[8];
    char *op = out;
    unsigned outleft = sizeof out;
    errno = 0;
    EXPECT_EQ(api.iconv(nullptr, &in, &inleft, &op, &outleft), ICV_ERROR);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(inleft, 1u);
    EXPECT_EQ(op, out);
    errno = 0;
    EXPECT_EQ(api.iconv(nullptr, nullptr, nullptr, &op, &outleft), ICV_ERROR) << "flush";
    EXPECT_EQ(errno, EBADF);
}

// A call without input flushes (with an output buffer) or only resets; with
// nothing pending it writes nothing, returns 0 and leaves errno alone.
TEST_P(StreamTest, FlushAndResetWithNothingPending) {
    const Api &api = GetParam();
    Handle h(api, SUB | BEHAV_NUL_CONTINUE);
    ASSERT_EQ(hktest::convert_once(api.iconv, h.h, "A\xA3\xE1").result, 0u);
    h.st()->non_id_count = 7;  // what a flush must leave as it is

    char out[8];
    const char *null_in = nullptr;
    for (int variant = 0; variant < 4; ++variant) {
        char *op = out;
        unsigned outleft = sizeof out;
        char *null_out = nullptr;
        unsigned inleft = 5;
        errno = EDOM;
        unsigned r = 0;
        switch (variant) {
            case 0: r = api.iconv(h.h, nullptr, nullptr, &op, &outleft); break;       // flush
            case 1: r = api.iconv(h.h, &null_in, &inleft, &op, &outleft); break;      // flush
            case 2: r = api.iconv(h.h, nullptr, nullptr, nullptr, nullptr); break;    // reset
            case 3: r = api.iconv(h.h, nullptr, nullptr, &null_out, &outleft); break; // reset
        }
        EXPECT_EQ(r, 0u) << "variant " << variant;
        EXPECT_EQ(errno, EDOM) << "variant " << variant;
        EXPECT_EQ(op, out) << "variant " << variant;
        EXPECT_EQ(outleft, sizeof out) << "variant " << variant;
        EXPECT_EQ(inleft, 5u) << "variant " << variant;
        EXPECT_EQ(h.st()->_errno, 0);
        EXPECT_EQ(h.st()->behavior, SUB | BEHAV_NUL_CONTINUE);
        EXPECT_EQ(h.st()->non_id_count, 7u);
        EXPECT_NE(h.st()->to_enc_udata, nullptr);
    }
}

// A failed call leaves its condition in the state; a flush clears it and
// the handle converts normally afterwards.
TEST_P(StreamTest, FlushAfterEachKindOfFailure) {
    const Api &api = GetParam();
    struct Failure {
        std::string input;
        unsigned room;
        int error;
    };
    const Failure failures[] = {{"A\x80", kRoom, EILSEQ}, {"A\xA1", kRoom, EINVAL}, {"AB", 1, E2BIG}};
    for (const Failure &f : failures) {
        Handle h(api, 0);
        const Outcome first = hkengine::convert_with_room(api.iconv, h.h, f.input, f.room);
        ASSERT_EQ(first.error, f.error);
        ASSERT_EQ(h.st()->_errno, f.error);
        char out[8];
        char *op = out;
        unsigned outleft = sizeof out;
        EXPECT_EQ(api.iconv(h.h, nullptr, nullptr, &op, &outleft), 0u) << "after errno " << f.error;
        EXPECT_EQ(op, out);
        EXPECT_EQ(h.st()->_errno, 0);
        EXPECT_EQ(api.iconv(h.h, nullptr, nullptr, &op, &outleft), 0u) << "second flush";
        EXPECT_EQ(hktest::convert_once(api.iconv, h.h, "\xA1\x40"), ok(kIdeoUtf8, 2));
    }
}

// A hex-escape candidate cut off by the end of the input waits in the
// state: a flush writes it as text when it fits and keeps it otherwise; a
// reset without output keeps it for the next call.
TEST_P(StreamTest, FlushWritesAPendingEscapeCandidate) {
    const Api &api = GetParam();
    {
        Handle h(api, BEHAV_ILLEGAL_UNHEX);
        const Outcome part = hktest::convert_once(api.iconv, h.h, "IL--4");
        ASSERT_EQ(part, ok("", 5));
        ASSERT_EQ(h.st()->hex_buf_len, 5);

        char out[8];
        std::memset(out, 0x5A, sizeof out);
        char *op = out;
        unsigned outleft = 4;
        errno = 0;
        EXPECT_EQ(api.iconv(h.h, nullptr, nullptr, &op, &outleft), ICV_ERROR);
        EXPECT_EQ(errno, E2BIG);
        EXPECT_EQ(op, out);
        EXPECT_EQ(outleft, 4u);
        EXPECT_EQ(h.st()->hex_buf_len, 5);
        EXPECT_EQ(h.st()->_errno, E2BIG);

        outleft = 5;
        EXPECT_EQ(api.iconv(h.h, nullptr, nullptr, &op, &outleft), 0u);
        EXPECT_EQ(std::string(out, static_cast<std::size_t>(op - out)), "IL--4");
        EXPECT_EQ(outleft, 0u);
        EXPECT_EQ(h.st()->hex_buf_len, 0);
    }
    {
        // A call with no input bytes writes nothing of it either.
        Handle h(api, BEHAV_ILLEGAL_UNHEX);
        ASSERT_EQ(hktest::convert_once(api.iconv, h.h, "IL--4"), ok("", 5));
        EXPECT_EQ(hkengine::convert_with_room(api.iconv, h.h, "", 16), ok("", 0));
        EXPECT_EQ(h.st()->hex_buf_len, 5);
        EXPECT_EQ(api.iconv(h.h, nullptr, nullptr, nullptr, nullptr), 0u);
        EXPECT_EQ(h.st()->hex_buf_len, 5);
        EXPECT_EQ(hktest::convert_once(api.iconv, h.h, "1"), ok("A", 1));
    }
}

// ---------------------------------------------------------------------------
// The state as the open entry points leave it.

TEST_P(StreamTest, StateAfterOpen) {
    const Api &api = GetParam();
    Handle h(api, 0);
    ASSERT_NE(h.h, ICV_NO_HANDLE);
    ASSERT_NE(h.h, nullptr);
    const conv_state &st = *h.st();
    EXPECT_EQ(st._errno, 0);
    EXPECT_EQ(st.behavior, 0);
    EXPECT_EQ(st.non_id_count, 0u);
    EXPECT_EQ(st.from_wchar, 0);
    EXPECT_EQ(st.to_wchar, 0);
    EXPECT_EQ(st.trivial, 0);
    EXPECT_EQ(st.from_enc, api.from_desc);
    EXPECT_EQ(st.to_enc, api.to_desc);
    EXPECT_EQ(st.from_enc_udata, nullptr);
    EXPECT_NE(st.to_enc_udata, nullptr);
    EXPECT_EQ(st.via_iconvstr, 0);
    EXPECT_EQ(st.comp_mode, 1);
    EXPECT_EQ(st.comp_tab, api.comp_tab);
    EXPECT_EQ(st.comp_tab_len, 4u);
    EXPECT_EQ(st.comp_buf_len, 0u);
    EXPECT_EQ(st.hex_buf_len, 0);
}

TEST_P(StreamTest, OpenAttrStoresTheFlagsUnchanged) {
    const Api &api = GetParam();
    const int values[] = {0, BEHAV_NUL_CONTINUE, 0x4002, 0x00010000, 0x12345678, INT_MAX, INT_MIN, -1};
    for (int flags : values) {
        Handle h(api, flags);
        ASSERT_NE(h.h, ICV_NO_HANDLE);
        EXPECT_EQ(h.st()->behavior, flags);
        EXPECT_EQ(h.st()->comp_mode, 1);
        EXPECT_EQ(h.st()->comp_tab, api.comp_tab);
    }
}

INSTANTIATE_TEST_SUITE_P(Stream, StreamTest, ::testing::Values(linked_api(), engine_api(), module_api()),
                         api_name);

// ---------------------------------------------------------------------------
// The module's entry point against the engine's loop on a long mixed text,
// call by call, with many output sizes: the same output, the same input
// taken and the same result and errno at every step.

std::string mixed_text(bool with_illegal) {
    const auto &data = hktest::data_file_mapping();
    std::vector<std::uint32_t> codes;
    for (const auto &[code, value] : data) codes.push_back(code);
    std::string text;
    std::uint32_t seed = 12345;
    const auto next = [&seed](std::uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    const std::string unusual[] = {"\x88\x62", "\x88\xA5", "\xA1\x5A", std::string("\0", 1), "\n"};
    const std::string illegal[] = {"\x80", "\xFF", "\xA3\xE1", "\x81\x40", "\xA4\x0A", "\xC8\xA5"};
    while (text.size() < 6000) {
        const std::uint32_t run = next(70);  // ASCII runs shorter and longer than a block
        for (std::uint32_t i = 0; i < run; ++i) text += static_cast<char>(0x20 + next(95));
        const std::uint32_t chars = next(30);
        for (std::uint32_t i = 0; i < chars; ++i) {
            const std::uint32_t code = codes[next(static_cast<std::uint32_t>(codes.size()))];
            text += static_cast<char>(code >> 8);
            text += static_cast<char>(code & 0xFF);
        }
        text += unusual[next(5)];
        if (with_illegal && next(3) == 0) text += illegal[next(6)];
    }
    return text;
}

struct Step {
    std::string output;
    std::size_t consumed;
    unsigned result;
    int error;
};

// Converts the text with room free bytes a call, going on after E2BIG; an
// illegal character that stops a call is stepped over by hand.
std::vector<Step> run_in_steps(const Api &api, int flags, const std::string &text, unsigned room) {
    std::vector<Step> steps;
    Handle h(api, flags);
    std::size_t pos = 0;
    while (pos < text.size() && steps.size() < 100000) {
        const Outcome o = hkengine::convert_with_room(api.iconv, h.h, std::string_view(text).substr(pos), room);
        steps.push_back({o.output, o.consumed, o.result, o.error});
        pos += o.consumed;
        if (o.result == ICV_ERROR && o.error != E2BIG) pos += 1;
        if (o.result == ICV_ERROR && o.error == E2BIG && o.consumed == 0 && o.output.empty()) break;
    }
    return steps;
}

TEST(FastPath, SameStepsAsTheEngineLoop) {
    hkengine::LoadedModule &m = loaded_module();
    ASSERT_TRUE(m.ok()) << m.error();
    for (int flags : {0, DROP, SUB, HEX, BEHAV_NUL_CONTINUE}) {
        const std::string text = mixed_text(flags != 0);
        for (unsigned room : {4u, 5u, 6u, 7u, 9u, 13u, 20u, 21u, 22u, 23u, 31u, 64u, 65u, 100u, 256u}) {
            const std::vector<Step> want = run_in_steps(engine_api(), flags, text, room);
            for (const Api &api : {linked_api(), module_api()}) {
                const std::vector<Step> got = run_in_steps(api, flags, text, room);
                ASSERT_EQ(got.size(), want.size()) << api.name << " flags " << flags << " room " << room;
                for (std::size_t i = 0; i < want.size(); ++i) {
                    ASSERT_EQ(hktest::hex(got[i].output), hktest::hex(want[i].output))
                        << api.name << " flags " << flags << " room " << room << " call " << i;
                    ASSERT_EQ(got[i].consumed, want[i].consumed) << api.name << " room " << room << " call " << i;
                    ASSERT_EQ(got[i].result, want[i].result) << api.name << " room " << room << " call " << i;
                    ASSERT_EQ(got[i].error, want[i].error) << api.name << " room " << room << " call " << i;
                }
            }
        }
    }
}

}  // namespace

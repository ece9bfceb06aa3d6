// Illegal input written as hex escapes by the module, the order in which the
// illegal-input bits decide, and the escape builder itself.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "generic_iconv/generic_iconv.h"
#include "hkiconv/icv_module.h"
#include "support/test_support.h"

namespace {

using hktest::Outcome;

// Drives the module with bytes it cannot convert under different flag sets, and compares text,
// consumed count and errno as one Outcome. One test then makes two calls on the same handle, to
// see that an escape too long for the free room waits for the next call. The remaining tests call
// replace_with_hex_string directly on a zeroed conv_state with just to_enc set, so no conversion
// runs before the builder. Their lengths are in bytes at four per array element, so one escaped
// byte gives 6 elements and a length of 24.
constexpr char kIdeoSpace[] = "\xE3\x80\x80";  // U+3000 from A1 40
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// One input and flag set with the expected outcome. When error is EILSEQ or EINVAL, consumed stops
// before the offending character: A1 40 80 without flags gives 2, not 3.
struct IllegalCase {
    const char *name;
    std::string input;
    int flags;
    std::string output;
    std::size_t consumed;
    int error;
};

class IllegalInput : public ::testing::TestWithParam<IllegalCase> {};

TEST_P(IllegalInput, ConvertsAsTheFlagsSay) {
    const IllegalCase &c = GetParam();
    const Outcome o = hktest::convert_with_module(c.input, c.flags);
    // Illegal input that a flag handles is still a success with result 0; dropped or replaced
    // bytes are not counted in it.
    Outcome want{c.output, c.consumed, c.error != 0 ? ICV_ERROR : 0u, c.error};
    EXPECT_EQ(o, want) << c.name;
}

const std::string kSpaceThen80 = std::string("\xA1\x40\x80", 3);

// The name field becomes part of the test name, so it must be unique and hold nothing but letters,
// digits and underscores. Whether the second byte goes with the lead shows in the output: AB 30
// escapes AB alone and keeps 30 as "0", while AB A0 escapes both.
INSTANTIATE_TEST_SUITE_P(
    Module, IllegalInput,
    ::testing::Values(
        IllegalCase{"byte_80", "\x80", BEHAV_ILLEGAL_HEX, "IL--80", 1, 0},
        IllegalCase{"byte_FF", "\xFF", BEHAV_ILLEGAL_HEX, "IL--FF", 1, 0},
        IllegalCase{"unmapped_pair_each_byte_its_prefix", "\x81\x40", BEHAV_ILLEGAL_HEX,
                    "IL--81IL--40", 2, 0},
        IllegalCase{"lead_before_ascii_escaped_alone_upper_case", "\xAB\x30z", BEHAV_ILLEGAL_HEX,
                    "IL--AB0z", 3, 0},
        IllegalCase{"bad_trail_taken_with_lead_upper_case", "\xAB\xA0z", BEHAV_ILLEGAL_HEX,
                    "IL--ABIL--A0z", 3, 0},
        IllegalCase{"stops_without_a_bit", kSpaceThen80, 0, kIdeoSpace, 2, EILSEQ},
        IllegalCase{"unmapped_stops_without_a_bit", "a\x81\x40", 0, "a", 1, EILSEQ},
        IllegalCase{"drop", kSpaceThen80, BEHAV_ILLEGAL_DROP, kIdeoSpace, 3, 0},
        IllegalCase{"substitute", kSpaceThen80, BEHAV_ILLEGAL_SUBSTITUTE,
                    std::string(kIdeoSpace) + kReplacement, 3, 0},
        IllegalCase{"hex", kSpaceThen80, BEHAV_ILLEGAL_HEX, std::string(kIdeoSpace) + "IL--80",
                    3, 0},
        IllegalCase{"drop_before_substitute", kSpaceThen80,
                    BEHAV_ILLEGAL_DROP | BEHAV_ILLEGAL_SUBSTITUTE, kIdeoSpace, 3, 0},
        IllegalCase{"drop_before_hex", kSpaceThen80, BEHAV_ILLEGAL_DROP | BEHAV_ILLEGAL_HEX,
                    kIdeoSpace, 3, 0},
        IllegalCase{"substitute_before_hex", kSpaceThen80,
                    BEHAV_ILLEGAL_SUBSTITUTE | BEHAV_ILLEGAL_HEX,
                    std::string(kIdeoSpace) + kReplacement, 3, 0},
        IllegalCase{"non_id_bits_do_not_handle_illegal_input", kSpaceThen80,
                    BEHAV_NONID_DROP | BEHAV_NONID_HEX | BEHAV_NONID_TRANSLIT, kIdeoSpace, 2,
                    EILSEQ},
        // A stream may go on in the next call, so a cut-off character is no
        // illegal input there, whatever the flags.
        IllegalCase{"cut_off_lead_in_a_stream", "a\xAB", BEHAV_ILLEGAL_HEX, "a", 1, EINVAL}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(IllegalInput, EscapesAreWrittenWholeOrNotAtAll) {
    void *h = _icv_open_attr(BEHAV_ILLEGAL_HEX, nullptr);
    ASSERT_NE(h, ICV_NO_HANDLE);
    const std::string input = "a\x81\x40";
    char buf[16];
    const char *in = input.data();
    unsigned int inleft = 3;
    char *out = buf;
    unsigned int outleft = 12;  // "a" and eleven of the twelve escape bytes
    EXPECT_EQ(_icv_iconv(h, &in, &inleft, &out, &outleft), ICV_ERROR);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(out - buf)), "a");
    EXPECT_EQ(inleft, 2u);
    EXPECT_EQ(outleft, 11u);
    // The pointers stay where the failed call left them, so the repeat starts at 81 40 and writes
    // after "a". Two escapes of six characters need exactly these 12 bytes, and buf ends up
    // holding 13.
    outleft = 12;
    EXPECT_EQ(_icv_iconv(h, &in, &inleft, &out, &outleft), 0u);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(out - buf)), "aIL--81IL--40");
    _icv_close(h);
}

// The builder on its own, for every byte value and both prefixes, with an
// independent formatting of the expected digits.
std::string as_text(const unsigned int *incs, int len) {
    std::string s;
    // The cast to char loses nothing here because prefixes and hex digits are ASCII.
    for (int i = 0; i < len / 4; ++i) s += static_cast<char>(incs[i]);
    return s;
}

TEST(ReplaceWithHexString, EveryByteBothPrefixes) {
    conv_state st{};
    st.to_enc = &utf8_desc;
    // Zero selects "IL--" and the other values "NI--"; -5 shows that a negative selector counts as
    // nonzero too.
    for (int selector : {0, 1, -5}) {
        for (unsigned int b = 0; b < 256; ++b) {
            const unsigned char byte = static_cast<unsigned char>(b);
            unsigned int out[6];
            // Starts at an impossible length, so a builder that leaves it unset is noticed.
            int len = -1;
            hkiconv::replace_with_hex_string(&st, out, &len, &byte, 1, selector);
            char want[8];
            std::snprintf(want, sizeof want, "%s%02X", selector == 0 ? "IL--" : "NI--", b);
            // Stops at the first wrong length, before as_text uses it to index out.
            ASSERT_EQ(len, 24);
            ASSERT_EQ(as_text(out, len), want) << "byte " << b << " selector " << selector;
        }
    }
}

TEST(ReplaceWithHexString, SeveralBytesAndNone) {
    conv_state st{};
    st.to_enc = &big5hk2008_desc;  // a target whose incs are not code points beyond ASCII
    const unsigned char bytes[] = {0x81, 0x40, 0xAB};
    unsigned int out[hkiconv::kTargetBufIncs];
    int len = -1;
    hkiconv::replace_with_hex_string(&st, out, &len, bytes, 3, 1);
    // Three bytes times six elements times four bytes.
    EXPECT_EQ(len, 72);
    EXPECT_EQ(as_text(out, len), "NI--81NI--40NI--AB");

    // A marker value that must survive the call with a count of 0.
    out[0] = 0xDEADBEEF;
    len = -1;
    hkiconv::replace_with_hex_string(&st, out, &len, bytes, 0, 0);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(out[0], 0xDEADBEEFu) << "an escape of no bytes writes nothing";
}

}  // namespace

namespace {

TEST(ReplaceWithHexStringDeathTest, MoreBytesThanTheLoopBufferHoldsIsAnInternalError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    conv_state st{};
    st.to_enc = &utf8_desc;
    // Six elements per byte, rounded down, gives the largest count accepted; the first call checks
    // that limit itself and the second goes one past it.
    const unsigned int fits = hkiconv::kTargetBufIncs / 6;
    unsigned char bytes[64] = {};
    unsigned int out[64 * 6];  // room enough that a missing check corrupts nothing
    int len = 0;
    hkiconv::replace_with_hex_string(&st, out, &len, bytes, fits, 0);
    EXPECT_EQ(len, static_cast<int>(fits * 24));
    // The call runs in a child process, and its stderr must match this pattern, so rewording the
    // assertion or renaming the function breaks the test.
    EXPECT_DEATH(hkiconv::replace_with_hex_string(&st, out, &len, bytes, fits + 1, 0),
                 "assertion \"count <= kTargetBufIncs / 6\" failed: file "
                 "\"generic_iconv/generic_iconv\", function \"replace_with_hex_string\"");
}

}  // namespace

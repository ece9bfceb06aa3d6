// Characters that the target cannot write. The module's own pairing never
// meets one, so these tests pair UTF-8 as the source with BIG5-HKSCS as the
// target, whose reverse table maps nothing from 0x80 up.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "escapes/escape_support.h"
#include "generic_iconv/generic_iconv.h"
#include "hkiconv/icv_module.h"

namespace {

using hktest::Outcome;
using hktest::Pairing;

const std::string kEAcute = "\xC3\xA9";        // U+00E9, two bytes
const std::string kIdeoOne = "\xE4\xB8\x80";   // U+4E00, three bytes

struct NonIdCase {
    const char *name;
    int flags;
    std::string input;
    std::string output;
    unsigned int count;  // the call's result: source bytes of non-identical characters
};

class NonIdentical : public ::testing::TestWithParam<NonIdCase> {};

TEST_P(NonIdentical, HandledByTheFirstBitSet) {
    const NonIdCase &c = GetParam();
    Pairing p(&utf8_desc, &big5hk2008_desc, c.flags);
    ASSERT_TRUE(p.opened());
    const Outcome o = hktest::call(p.state(), c.input, 256);
    EXPECT_EQ(o, (Outcome{c.output, c.input.size(), c.count, 0})) << c.name;
    EXPECT_EQ(p->non_id_count, c.count);
}

INSTANTIATE_TEST_SUITE_P(
    Utf8ToBig5, NonIdentical,
    ::testing::Values(
        NonIdCase{"no_bit_replacement", 0, "a" + kEAcute + "b", "a?b", 2},
        NonIdCase{"drop", BEHAV_NONID_DROP, "a" + kEAcute + "b", "ab", 2},
        NonIdCase{"hex_each_source_byte", BEHAV_NONID_HEX, "a" + kEAcute + "b",
                  "aNI--C3NI--A9b", 2},
        NonIdCase{"translit_without_plugin_replacement", BEHAV_NONID_TRANSLIT,
                  "a" + kEAcute + "b", "a?b", 2},
        NonIdCase{"drop_before_hex", BEHAV_NONID_DROP | BEHAV_NONID_HEX, kEAcute, "", 2},
        NonIdCase{"drop_before_translit", BEHAV_NONID_DROP | BEHAV_NONID_TRANSLIT, kEAcute, "",
                  2},
        NonIdCase{"hex_before_translit", BEHAV_NONID_HEX | BEHAV_NONID_TRANSLIT, kIdeoOne,
                  "NI--E4NI--B8NI--80", 3},
        NonIdCase{"count_sums_bytes_of_each", BEHAV_NONID_DROP, kEAcute + "x" + kIdeoOne + kEAcute,
                  "x", 7},
        NonIdCase{"illegal_bits_do_not_decide", BEHAV_ILLEGAL_DROP | BEHAV_ILLEGAL_HEX, kEAcute,
                  "?", 2},
        NonIdCase{"ascii_is_identical", BEHAV_NONID_HEX, "plain", "plain", 0}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(NonIdentical, CountStartsAfreshEveryCall) {
    Pairing p(&utf8_desc, &big5hk2008_desc, BEHAV_NONID_DROP);
    EXPECT_EQ(hktest::call(p.state(), kIdeoOne, 64).result, 3u);
    EXPECT_EQ(hktest::call(p.state(), kEAcute, 64).result, 2u);
    EXPECT_EQ(hktest::call(p.state(), "z", 64).result, 0u);
}

TEST(NonIdentical, IllegalInputIsNotNonIdentical) {
    Pairing p(&utf8_desc, &big5hk2008_desc, BEHAV_NONID_HEX);
    Outcome o = hktest::call(p.state(), "a\xFF" "b", 64);
    EXPECT_EQ(o, (Outcome{"a", 1, ICV_ERROR, EILSEQ}));
    p->behavior = BEHAV_NONID_HEX | BEHAV_ILLEGAL_HEX;
    o = hktest::call(p.state(), "a\xFF" + kEAcute, 64);
    EXPECT_EQ(o, (Outcome{"aIL--FFNI--C3NI--A9", 4, 2u, 0}));
}

TEST(NonIdentical, EscapeThatDoesNotFitIsWrittenByTheRepeat) {
    // The character is converted again by the next call, so the count of a
    // failing call says nothing; the repeat counts it once.
    Pairing p(&utf8_desc, &big5hk2008_desc, BEHAV_NONID_HEX);
    Outcome o = hktest::call(p.state(), "a" + kEAcute, 11);
    EXPECT_EQ(o.output, "a");
    EXPECT_EQ(o.error, E2BIG);
    EXPECT_EQ(o.consumed, 1u);
    o = hktest::call(p.state(), kEAcute, 12);
    EXPECT_EQ(o, (Outcome{"NI--C3NI--A9", 2, 2u, 0}));
}

TEST(NonIdentical, ModulePairingNeverReachesIt) {
    // Every Big5 character with a UCS-4 value has a UTF-8 form: all the
    // non-identical bits change nothing and the count stays 0.
    const std::string text = "A\xA1\x40\xA4\x40\x88\x62\xFE\xFE";
    const Outcome plain = hktest::convert_with_module(text, 0);
    const Outcome with_bits = hktest::convert_with_module(
        text, BEHAV_NONID_DROP | BEHAV_NONID_HEX | BEHAV_NONID_TRANSLIT);
    EXPECT_EQ(plain.result, 0u);
    EXPECT_EQ(plain.consumed, text.size());
    EXPECT_EQ(with_bits, plain);
}

// process_non_identical on its own: the replacement is copied unchanged
// over whatever an earlier answer left in the array.
TEST(ProcessNonIdentical, ReplacementOverwritesFromTheFirstPlace) {
    conv_state st{};
    st.to_enc = &big5hk2008_desc;
    unsigned int out[4] = {7, 7, 7, 7};
    int len = -1;
    const unsigned char bytes[] = {0xC3, 0xA9};
    const unsigned int ucs4[] = {0xE9};
    hkiconv::process_non_identical(&st, out, &len, bytes, 2, ucs4, 4);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(out[0], static_cast<unsigned int>('?'));
    EXPECT_EQ(st.non_id_count, 2u);
    st.behavior = BEHAV_NONID_DROP;
    len = -1;
    hkiconv::process_non_identical(&st, out, &len, bytes, 2, ucs4, 4);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(st.non_id_count, 4u);
}

}  // namespace

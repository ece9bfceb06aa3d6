// Round trips with the first module, over every code and every code point
// the tables hold: one character at a time on one handle each way, and all
// of them as one stream.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "reverse/reverse_support.h"

namespace {

using hktest::hex;
using hktest::Outcome;
using revtest::b;
using revtest::u;

// Converts one character on a handle that is reused: a call, then a flush.
Outcome one(revtest::Handle &h, const std::string &in) {
    Outcome o = h.call(in, 64);
    o.output += h.flush().output;
    return o;
}

const std::set<std::uint32_t> &replacement_codes() {
    static const std::set<std::uint32_t> s = {0xA15A, 0xA1C3, 0xA1C5, 0xA1FE,
                                              0xA240, 0xA2CC, 0xA2CE};
    return s;
}

// Decoding then encoding gives back every code, but for the 0xA2xx twins of
// the eight box-drawing characters (their 0xF9xx code comes back) and the
// seven codes that decode to U+FFFD (which has no code).
TEST(RoundTrip, DecodeThenEncodeGivesBackEveryCode) {
    revtest::Handle dec(0, revtest::forward_module());
    revtest::Handle enc;
    ASSERT_TRUE(dec.ok() && enc.ok());
    const auto &reverse = revtest::expected_reverse();
    std::size_t back = 0, twins = 0, replacement = 0;
    for (const auto &[code, cp] : hktest::data_file_mapping()) {
        const std::string big5 = b({code});
        const Outcome d = one(dec, big5);
        ASSERT_EQ(d.error, 0) << std::hex << code;
        const Outcome e = one(enc, d.output);
        if (replacement_codes().count(code)) {
            ASSERT_EQ(cp, 0xFFFDu);
            EXPECT_EQ(e, (Outcome{"", 0, ICV_ERROR, EILSEQ})) << std::hex << code;
            ++replacement;
        } else if (cp != 0xFFFD && !revtest::is_composed_code(code) && reverse.at(cp) != code) {
            EXPECT_EQ(code >> 8, 0xA2u) << std::hex << code;
            EXPECT_EQ(hex(e.output), hex(b({reverse.at(cp)}))) << std::hex << code;
            ++twins;
        } else {
            EXPECT_EQ(e.error, 0) << std::hex << code;
            EXPECT_EQ(hex(e.output), hex(big5)) << std::hex << code;
            ++back;
        }
    }
    EXPECT_EQ(back, 18470u - 8 - 7);
    EXPECT_EQ(twins, 8u);
    EXPECT_EQ(replacement, 7u);
}

// Encoding then decoding gives back every code point the reverse table
// holds, each written as its own code.
TEST(RoundTrip, EncodeThenDecodeGivesBackEveryCodePoint) {
    revtest::Handle enc;
    revtest::Handle dec(0, revtest::forward_module());
    ASSERT_TRUE(dec.ok() && enc.ok());
    for (const auto &[cp, code] : revtest::expected_reverse()) {
        const std::string text = u({cp});
        const Outcome e = one(enc, text);
        ASSERT_EQ(e.error, 0) << std::hex << cp;
        EXPECT_EQ(hex(e.output), hex(b({code}))) << std::hex << cp;
        const Outcome d = one(dec, e.output);
        EXPECT_EQ(hex(d.output), hex(text)) << std::hex << cp;
    }
}

// All of it as one text: every code point of the table, the four composed
// sequences and ASCII between them, in one call each way.
TEST(RoundTrip, WholeTableAsOneStream) {
    std::string text, big5;
    for (const auto &[cp, code] : revtest::expected_reverse()) {
        text += u({cp});
        big5 += b({code});
        if (cp % 97 == 0) {
            text += "a\n";
            big5 += "a\n";
        }
    }
    const struct {
        std::uint32_t base, mark, code;
    } composed[] = {{0xCA, 0x304, 0x8862}, {0xCA, 0x30C, 0x8864}, {0xEA, 0x304, 0x88A3},
                    {0xEA, 0x30C, 0x88A5}};
    for (const auto &c : composed) {
        text += u({c.base, c.mark});
        big5 += b({c.code});
    }
    const Outcome e = revtest::encode(text);
    EXPECT_EQ(e.error, 0);
    EXPECT_EQ(e.consumed, text.size());
    EXPECT_EQ(e.result, 0u);
    EXPECT_TRUE(e.output == big5) << "the stream differs from its codes";
    const Outcome d = revtest::decode(e.output);
    EXPECT_EQ(d.error, 0);
    EXPECT_TRUE(d.output == text) << "the stream does not decode back to its text";
}

}  // namespace

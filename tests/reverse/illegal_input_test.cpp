// Illegal UTF-8 is illegal input: the call stops in front of it, or it is
// dropped, substituted or written as IL-- escapes of its bytes. Only
// well-formed UTF-8 is read: overlong forms, encoded surrogates and values
// past U+10FFFF are illegal, and the byte that breaks a form is not taken
// with it.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "reverse/reverse_support.h"

namespace {

using hktest::hex;
using hktest::Outcome;
using revtest::b;
using revtest::u;

struct IllegalCase {
    const char *name;
    std::string bad;     // the illegal bytes, between "a" and "z"
    std::string escape;  // their IL-- escapes
    unsigned sequences;  // how many illegal sequences they are
};

class IllegalUtf8 : public testing::TestWithParam<IllegalCase> {};

TEST_P(IllegalUtf8, StopDropSubstituteEscape) {
    const IllegalCase &c = GetParam();
    const std::string in = std::string("a") + c.bad + "z";
    const std::size_t n = in.size();
    EXPECT_EQ(revtest::encode(in), (Outcome{"a", 1, ICV_ERROR, EILSEQ}));
    EXPECT_EQ(revtest::encode(in, BEHAV_ILLEGAL_DROP), (Outcome{"az", n, 0, 0}));
    EXPECT_EQ(revtest::encode(in, BEHAV_ILLEGAL_SUBSTITUTE),
              (Outcome{std::string("a") + std::string(c.sequences, '?') + "z", n, 0, 0}));
    EXPECT_EQ(revtest::encode(in, BEHAV_ILLEGAL_HEX), (Outcome{std::string("a") + c.escape + "z", n, 0, 0}));
    // A character without a code is not illegal input, nor the other way.
    EXPECT_EQ(revtest::encode(in, BEHAV_NONID_DROP | BEHAV_NONID_HEX),
              (Outcome{"a", 1, ICV_ERROR, EILSEQ}));
    for (int flags : {0, BEHAV_ILLEGAL_DROP, BEHAV_ILLEGAL_SUBSTITUTE, BEHAV_ILLEGAL_HEX})
        EXPECT_EQ(revtest::split_everywhere_difference(in, flags), "");
}

INSTANTIATE_TEST_SUITE_P(
    Utf8ToBig5, IllegalUtf8,
    testing::Values(
        IllegalCase{"continuation_byte", "\x80", "IL--80", 1},
        IllegalCase{"byte_FF", "\xFF", "IL--FF", 1},
        IllegalCase{"byte_FE", "\xFE", "IL--FE", 1},
        IllegalCase{"overlong_two_bytes", "\xC0\xAF", "IL--C0IL--AF", 2},
        IllegalCase{"overlong_three_bytes", "\xE0\x80\xAF", "IL--E0IL--80IL--AF", 3},
        IllegalCase{"overlong_four_bytes", "\xF0\x80\x80\xAF", "IL--F0IL--80IL--80IL--AF", 4},
        IllegalCase{"overlong_ideograph", "\xF0\x84\xB8\x80", "IL--F0IL--84IL--B8IL--80", 4},
        IllegalCase{"surrogate", "\xED\xA0\x80", "IL--EDIL--A0IL--80", 3},
        IllegalCase{"past_10FFFF", "\xF4\x90\x80\x80", "IL--F4IL--90IL--80IL--80", 4},
        IllegalCase{"five_byte_form", "\xF8\x88\x80\x80\x80", "IL--F8IL--88IL--80IL--80IL--80", 5},
        IllegalCase{"lead_without_continuation", "\xC3", "IL--C3", 1},
        IllegalCase{"three_byte_form_cut", "\xE4\xB8", "IL--E4IL--B8", 1},
        IllegalCase{"four_byte_form_cut", "\xF0\x9F\x98", "IL--F0IL--9FIL--98", 1}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// The byte that breaks a form starts the next character: a line feed or a
// letter after a lone lead byte is kept.
TEST(IllegalUtf8Boundaries, TheBreakingByteIsReadAgain) {
    EXPECT_EQ(revtest::encode("a\xC3\nb", BEHAV_ILLEGAL_DROP), (Outcome{"a\nb", 4, 0, 0}));
    EXPECT_EQ(revtest::encode("\xE4\xB8" "A", BEHAV_ILLEGAL_HEX),
              (Outcome{"IL--E4IL--B8A", 3, 0, 0}));
    EXPECT_EQ(revtest::encode(std::string("\xE4") + u({0x4E00}), BEHAV_ILLEGAL_SUBSTITUTE),
              (Outcome{std::string("?") + b({0xA440}), 4, 0, 0}));
    // In stop mode the position is before the illegal bytes.
    EXPECT_EQ(revtest::encode("ab\xE4\xB8" "c"), (Outcome{"ab", 2, ICV_ERROR, EILSEQ}));
    // and the stop names the malformed sequence and its length
    revtest::Handle h;
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h.call("ab\xE4\xB8" "c").error, EILSEQ);
    auto *ctl = reinterpret_cast<int (*)(void *, int, int *)>(
        revtest::reverse_module().symbol("_icv_iconvctl"));
    int stop = 0;
    ASSERT_EQ(ctl(h.get(), CTL_GET_STOP, &stop), 0);
    EXPECT_EQ(stop, ICV_STOP_ILLEGAL | 2);
}

// The last well-formed forms of each length are characters, not illegal.
TEST(IllegalUtf8Boundaries, EdgesOfTheWellFormedRanges) {
    for (std::uint32_t cp : {0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
        const Outcome o = revtest::encode(u({cp}), BEHAV_NONID_HEX);
        EXPECT_EQ(o.error, 0) << std::hex << cp;
        EXPECT_EQ(o.output.substr(0, 4), "NI--") << std::hex << cp;
        EXPECT_EQ(o.result, u({cp}).size()) << std::hex << cp;
    }
}

// A form cut by the end of the input waits in stream calls (EINVAL, nothing
// taken) and is illegal at the end of a one-shot string.
TEST(IllegalUtf8Boundaries, CutFormAtTheEnd) {
    EXPECT_EQ(revtest::encode("a\xE4\xB8"), (Outcome{"a", 1, ICV_ERROR, EINVAL}));
    auto *str = reinterpret_cast<unsigned (*)(const char *, unsigned *, char *, unsigned *, int)>(
        revtest::reverse_module().symbol("_icv_iconvstr"));
    ASSERT_NE(str, nullptr);
    const std::string in = "a\xE4\xB8";
    char out[16];
    unsigned inleft = static_cast<unsigned>(in.size());
    unsigned outleft = sizeof out;
    EXPECT_EQ(str(in.data(), &inleft, out, &outleft, BEHAV_ILLEGAL_SUBSTITUTE), 0u);
    EXPECT_EQ(inleft, 0u);
    EXPECT_EQ(std::string(out, sizeof out - outleft), "a?");
}

}  // namespace

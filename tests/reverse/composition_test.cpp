// Composition on input: the four base-letter-and-mark sequences become their
// single codes, a base letter without its mark becomes its own code, and
// however the text is cut into calls the output is that of one call.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "reverse/reverse_support.h"

namespace {

using hktest::hex;
using hktest::Outcome;
using revtest::b;
using revtest::u;

struct ComposeCase {
    const char *name;
    std::string input;
    int flags;
    Outcome expected;  // one call and a flush
};

class Composition : public testing::TestWithParam<ComposeCase> {};

TEST_P(Composition, OneCallAndEveryWayOfCuttingIt) {
    const ComposeCase &c = GetParam();
    const Outcome o = revtest::encode(c.input, c.flags);
    EXPECT_EQ(hex(o.output), hex(c.expected.output));
    EXPECT_EQ(o, c.expected);
    EXPECT_EQ(revtest::split_everywhere_difference(c.input, c.flags), "");
}

const Outcome ok(const std::string &out, std::size_t consumed) { return {out, consumed, 0, 0}; }
const Outcome stop(const std::string &out, std::size_t consumed) {
    return {out, consumed, ICV_ERROR, EILSEQ};
}

INSTANTIATE_TEST_SUITE_P(
    Utf8ToBig5, Composition,
    testing::Values(
        ComposeCase{"E_circumflex_macron", u({0xCA, 0x304}), 0, ok(b({0x8862}), 4)},
        ComposeCase{"E_circumflex_caron", u({0xCA, 0x30C}), 0, ok(b({0x8864}), 4)},
        ComposeCase{"e_circumflex_macron", u({0xEA, 0x304}), 0, ok(b({0x88A3}), 4)},
        ComposeCase{"e_circumflex_caron", u({0xEA, 0x30C}), 0, ok(b({0x88A5}), 4)},
        ComposeCase{"in_text", std::string("x") + u({0xEA, 0x30C}) + std::string("y") + u({0xCA, 0x304, 0x4E00}), 0,
                    ok(std::string("x") + b({0x88A5}) + std::string("y") + b({0x8862, 0xA440}), 13)},
        // The flush writes a base letter that waited for a mark at the end.
        ComposeCase{"lone_E_circumflex_at_end", u({0xCA}), 0, ok(b({0x8866}), 2)},
        ComposeCase{"lone_e_circumflex_at_end", std::string("a") + u({0xEA}), 0, ok(std::string("a") + b({0x88A7}), 3)},
        ComposeCase{"base_then_ascii", u({0xCA}) + "A", 0, ok(b({0x8866}) + "A", 3)},
        ComposeCase{"base_then_base_and_mark", u({0xCA, 0xEA, 0x304}), 0,
                    ok(b({0x8866, 0x88A3}), 6)},
        ComposeCase{"two_bases", u({0xEA, 0xEA}), 0, ok(b({0x88A7, 0x88A7}), 4)},
        ComposeCase{"mark_twice", u({0xCA, 0x304, 0x304}), 0, stop(b({0x8862}), 4)},
        // A mark that no row continues with: the letter is written, the
        // mark has no form of its own.
        ComposeCase{"other_mark_stops_after_the_letter", u({0xEA, 0x301}), 0, stop(b({0x88A7}), 2)},
        ComposeCase{"other_mark_escaped", u({0xEA, 0x301}), BEHAV_NONID_HEX,
                    Outcome{b({0x88A7}) + "NI--CCNI--81", 4, 2, 0}},
        ComposeCase{"mark_alone", std::string("a") + u({0x304}), 0, stop("a", 1)},
        ComposeCase{"mark_on_another_letter", u({'E', 0x304}), BEHAV_NONID_DROP,
                    Outcome{"E", 3, 2, 0}},
        // Illegal input after a waiting letter: the letter first, then the
        // illegal byte as the behaviour says.
        ComposeCase{"base_then_illegal_byte", u({0xCA}) + "\xFF" "A", 0, stop(b({0x8866}), 2)},
        ComposeCase{"base_then_illegal_byte_escaped", u({0xCA}) + "\xFF" "A", BEHAV_ILLEGAL_HEX,
                    ok(b({0x8866}) + "IL--FFA", 4)},
        ComposeCase{"base_then_cut_mark_at_end", u({0xEA}) + "\xCC", 0,
                    Outcome{b({0x88A7}), 2, ICV_ERROR, EINVAL}},
        ComposeCase{"base_then_nul", u({0xEA}) + std::string(1, '\0') + "z", 0,
                    ok(b({0x88A7}) + std::string(1, '\0') + "z", 4)}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// Characters that wait from an earlier call count as taken by it: the call
// that ends on a base letter takes all its bytes and writes nothing, the
// next call writes the composed code having taken only the mark.
TEST(CompositionAcrossCalls, WaitingLetterIsTakenAndCompletedByTheNextCall) {
    revtest::Handle h;
    ASSERT_TRUE(h.ok());
    const Outcome first = h.call(std::string("x") + u({0xCA}));
    EXPECT_EQ(first, ok("x", 3));
    EXPECT_EQ(h.st()->comp_buf_len, 1u);
    const Outcome second = h.call(u({0x30C}) + "y");
    EXPECT_EQ(hex(second.output), hex(b({0x8864}) + "y"));
    EXPECT_EQ(second.consumed, 3u);
    EXPECT_EQ(h.st()->comp_buf_len, 0u);
}

// No room for what the waiting letter becomes: the call fails with E2BIG
// and takes nothing, the letter keeps waiting, and the repeat writes it.
TEST(CompositionAcrossCalls, NoRoomKeepsTheWaitingLetter) {
    revtest::Handle h;
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h.call(u({0xEA})).consumed, 2u);
    EXPECT_EQ(h.call(u({0x304}), 1), (Outcome{"", 0, ICV_ERROR, E2BIG}));
    EXPECT_EQ(h.flush(1), (Outcome{"", 0, ICV_ERROR, E2BIG}));
    EXPECT_EQ(h.st()->comp_buf_len, 1u);
    EXPECT_EQ(h.call(u({0x304}), 2), ok(b({0x88A3}), 2));
    EXPECT_EQ(h.flush(), ok("", 0));
}

// A flush without room for the waiting letter keeps it for the next flush.
TEST(CompositionAcrossCalls, FlushWritesTheWaitingLetterWhenThereIsRoom) {
    revtest::Handle h;
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h.call(u({0xCA})), ok("", 2));
    EXPECT_EQ(h.flush(1), (Outcome{"", 0, ICV_ERROR, E2BIG}));
    EXPECT_EQ(h.flush(2), ok(b({0x8866}), 0));
    EXPECT_EQ(h.st()->comp_buf_len, 0u);
    EXPECT_EQ(h.flush(2), ok("", 0));
}

// The one-shot call composes and writes a base letter at the end too.
TEST(CompositionOneShot, ComposesAndWritesTheLastLetter) {
    auto *str = reinterpret_cast<unsigned (*)(const char *, unsigned *, char *, unsigned *, int)>(
        revtest::reverse_module().symbol("_icv_iconvstr"));
    ASSERT_NE(str, nullptr);
    const std::string in = std::string("a") + u({0xCA, 0x30C}) + u({0xEA});
    char out[16];
    unsigned inleft = static_cast<unsigned>(in.size());
    unsigned outleft = sizeof out;
    EXPECT_EQ(str(in.data(), &inleft, out, &outleft, 0), 0u);
    EXPECT_EQ(inleft, 0u);
    EXPECT_EQ(hex(std::string(out, sizeof out - outleft)), hex(std::string("a") + b({0x8864, 0x88A7})));
}

}  // namespace

// One-shot conversion of a whole string: the NUL rule, the two flag bits
// that reach the conversion, incomplete and illegal input, and the error
// and flush rules of every way the call can end.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "hkiconv/icv_module.h"
#include "lifecycle/interpose.h"
#include "support/test_support.h"

namespace {

// Everything a caller can observe of one call, compared as a unit: the defaulted operator== takes
// in every field, so a field added here joins every comparison. shot() fills one from a real call;
// the expected one is built from a ShotCase, written out by hand, or taken from a second call.
struct Shot {
    std::string output;
    unsigned int inleft = 0;   // input bytes not converted
    unsigned int outleft = 0;  // room left
    unsigned int result = 0;
    int error = 0;             // errno after a failing call
    bool operator==(const Shot &) const = default;
};

// GoogleTest finds this operator by argument lookup and prints both sides of a failed comparison
// with it. The cast shows an all-ones result as -1.
std::ostream &operator<<(std::ostream &os, const Shot &s) {
    return os << "{output=[" << hktest::hex(s.output) << "] inleft=" << s.inleft
              << " outleft=" << s.outleft << " result=" << static_cast<int>(s.result)
              << " errno=" << s.error << "}";
}

Shot shot(const std::string &input, int flags, unsigned int room) {
    // One byte more than the room, so that buf.data() points at real storage even when room is 0,
    // as in no_room_at_all.
    std::vector<char> buf(room + 1, '\x5A');
    Shot s;
    s.inleft = static_cast<unsigned int>(input.size());
    s.outleft = room;
    // Cleared first, so that a failing call which sets no errno shows up as 0 and not as a value
    // left from before.
    errno = 0;
    s.result = _icv_iconvstr(input.data(), &s.inleft, buf.data(), &s.outleft, flags);
    s.error = s.result == ICV_ERROR ? errno : 0;
    s.output.assign(buf.data(), room - s.outleft);
    return s;
}

struct ShotCase {
    const char *name;
    std::string input;
    int flags;
    unsigned int room;
    std::string output;
    unsigned int inleft;
    int error;
};

class OneShot : public ::testing::TestWithParam<ShotCase> {};

TEST_P(OneShot, Converts) {
    const ShotCase &c = GetParam();
    // The expected outleft is derived, not listed: one_byte_short_of_the_last has room 3 and
    // output "A", which makes 2.
    const Shot want{c.output, c.inleft, c.room - static_cast<unsigned int>(c.output.size()),
                    c.error != 0 ? ICV_ERROR : 0u, c.error};
    EXPECT_EQ(shot(c.input, c.flags, c.room), want) << c.name;
}

// The length is given because construction from the bare literal would stop at the NUL and leave
// only "A".
const std::string kNul("A\0B", 3);
constexpr char kFFFD[] = "\xEF\xBF\xBD";

// The room cases work as a pair: "A" takes one byte and A1 40 three, so room 4 is exactly enough,
// while room 3 stops after "A" with both bytes of the pair left. In output_full_before_nul the
// full output is reported before the NUL can end the string. Literals such as "A\x80" "B" are
// split because B would otherwise be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, OneShot,
    ::testing::Values(
        ShotCase{"nul_ends_the_string", kNul, 0, 64, "A", 2, 0},
        ShotCase{"nul_skipped_with_continue", kNul, BEHAV_NUL_CONTINUE, 64, "AB", 0, 0},
        ShotCase{"nul_first", std::string("\0A", 2), 0, 64, "", 2, 0},
        ShotCase{"lone_lead_at_end", "A\x81", 0, 64, "A", 1, EINVAL},
        ShotCase{"lone_lead_substituted", "A\x81", BEHAV_ILLEGAL_SUBSTITUTE, 64,
                 std::string("A") + kFFFD, 0, 0},
        ShotCase{"illegal_in_the_middle", "A\x80" "B", 0, 64, "A", 2, EILSEQ},
        ShotCase{"illegal_substituted", "A\x80" "B", BEHAV_ILLEGAL_SUBSTITUTE, 64,
                 std::string("A") + kFFFD + "B", 0, 0},
        ShotCase{"unmapped_pair", "\x81\x40" "A", 0, 64, "", 3, EILSEQ},
        ShotCase{"composed_character", "\x88\x62", 0, 64, "\xC3\x8A\xCC\x84", 0, 0},
        ShotCase{"empty_input", "", 0, 64, "", 0, 0},
        ShotCase{"one_byte_short_of_the_last", "A\xA1\x40", 0, 3, "A", 2, E2BIG},
        ShotCase{"exactly_enough", "A\xA1\x40", 0, 4, "A\xE3\x80\x80", 0, 0},
        ShotCase{"output_full_before_nul", kNul, 0, 1, "A", 2, E2BIG},
        ShotCase{"no_room_at_all", "A", 0, 0, "", 1, E2BIG}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(OneShotFlags, OnlyTheTwoLowestBitsReachTheConversion) {
    const std::string inputs[] = {kNul, "A\x80" "B", "A\x81", "IL--41", "a\x81\x40"};
    struct Pair {
        int flags, same_as;
    };
    // Each same_as is flags & 3: 0x103 gives 3, 0x7FFC gives 0, -1 gives 3 and 0x0A01 gives 1.
    // Both sides are real calls, so this checks only that the higher bits make no difference; the
    // cases above pin the results themselves.
    for (const Pair p : {Pair{0x100, 0}, Pair{0x4000, 0}, Pair{0x200, 0}, Pair{0x0400, 0},
                         Pair{0x103, 3}, Pair{0x7FFC, 0}, Pair{-1, 3}, Pair{0x0A01, 1}}) {
        for (const std::string &in : inputs) {
            EXPECT_EQ(shot(in, p.flags, 64), shot(in, p.same_as, 64))
                << "flags " << p.flags << " input " << hktest::hex(in);
        }
    }
}

TEST(OneShotFlags, EscapeRestorationIsNotReachable) {
    // Without the restoration bits, "IL--4" is plain text and nothing waits
    // for a flush.
    EXPECT_EQ(shot("IL--4", BEHAV_ILLEGAL_UNHEX, 64), (Shot{"IL--4", 0, 59, 0u, 0}));
}

TEST(OneShot, NullInputArrayIsAFlush) {
    char buf[8];
    // Not zero on purpose: with a null array the length must be neither used nor changed.
    unsigned int inleft = 5;
    unsigned int outleft = sizeof buf;
    errno = 0;
    EXPECT_EQ(_icv_iconvstr(nullptr, &inleft, buf, &outleft, 0), 0u);
    EXPECT_EQ(inleft, 5u);
    EXPECT_EQ(outleft, sizeof buf);
}

TEST(OneShot, LengthsTellWhereTheConversionStopped) {
    // The arrays are the caller's and stay put; the end of what was
    // converted is found from the lengths.
    const std::string input = "xy\x80z";
    char buf[16];
    unsigned int inleft = static_cast<unsigned int>(input.size());
    unsigned int outleft = sizeof buf;
    EXPECT_EQ(_icv_iconvstr(input.data(), &inleft, buf, &outleft, 0), ICV_ERROR);
    EXPECT_EQ(errno, EILSEQ);
    // Four bytes went in and two are left, so the stop is at offset 4 - 2 = 2, the illegal byte
    // itself, which stays unconsumed.
    const char *stop = input.data() + input.size() - inleft;
    EXPECT_EQ(*stop, '\x80');
    EXPECT_EQ(std::string(buf, sizeof buf - outleft), "xy");
}

using namespace hktest::interpose;

TEST(OneShotResources, NoMemoryForTheConversion) {
    for (unsigned int nth : {1u, 2u}) {  // the state, then the UTF-8 scratch
        Scope scope;
        set_plugin(Plugin::with_symbol);
        fail_allocation(Alloc::any, nth);
        char buf[8];
        unsigned int inleft = 1;
        unsigned int outleft = sizeof buf;
        errno = 0;
        EXPECT_EQ(_icv_iconvstr("A", &inleft, buf, &outleft, 0), ICV_ERROR) << nth;
        EXPECT_EQ(errno, ENOMEM) << nth;
        EXPECT_EQ(inleft, 1u) << nth;
        EXPECT_EQ(outleft, sizeof buf) << nth;
        // On the second pass the state already exists when the scratch allocation fails, so the
        // error path has to give it back.
        EXPECT_EQ(live_blocks(), 0u) << nth;
        EXPECT_EQ(plugin_loads_open(), 0u) << nth;
    }
}

TEST(OneShotResources, EveryEndReleasesTheConversion) {
    // With room 3 these end in four ways: success, EILSEQ, EINVAL, and E2BIG for the last, which
    // needs four bytes.
    for (const std::string &in : {std::string("AB"), std::string("A\x80"), std::string("A\x81"),
                                  std::string("A\xA1\x40")}) {
        Scope scope;
        set_plugin(Plugin::with_symbol);
        (void)shot(in, 0, 3);
        // Shows that the plugin was loaded at all; without it, zero open loads would prove
        // nothing.
        EXPECT_EQ(dlopen_calls(), 1u) << hktest::hex(in);
        EXPECT_EQ(plugin_loads_open(), 0u) << hktest::hex(in);
        EXPECT_EQ(live_blocks(), 0u) << hktest::hex(in);
    }
}

}  // namespace

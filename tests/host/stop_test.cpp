// hkiconv_stop: what stopped the last hkiconv() call, through the library
// and the module file it loads.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "hkiconv/hkiconv.h"

namespace {

// Checks what the library reports about a conversion beyond its output: the kind and length of the
// sequence that stopped it, and how many repairs of each kind it made. The stop tests convert on a
// handle the test owns and read the record straight after, so several calls on one handle can be
// followed. The count tests open a handle for each conversion and read both counters before
// closing it. The last test feeds long mixed runs through rooms of different sizes and compares
// the output with that of each sequence converted alone.
hkiconv_t open_flags(int flags) {
    hkiconv_attr attr = HKICONV_ATTR_INIT;
    attr.flags = flags;
    return hkiconv_open_attr("UTF-8", "BIG5-HKSCS2008", &attr);
}

struct Stopped {
    int error = 0;           // errno of a failed call, 0 on success
    std::size_t consumed = 0;
    int kind = -1;
    // Not a length the cases expect, so a query that leaves it unwritten fails the comparison.
    std::size_t length = 99;
};

Stopped convert(hkiconv_t cd, std::string_view input, std::size_t room = 65536) {
    std::string out(room, '\0');
    const char *in = input.data();
    std::size_t inleft = input.size();
    char *op = out.data();
    std::size_t outleft = room;
    Stopped s;
    errno = 0;
    // errno is taken before hkiconv_stop runs, which sets errno itself when it refuses.
    if (hkiconv(cd, &in, &inleft, &op, &outleft) == static_cast<std::size_t>(-1)) s.error = errno;
    s.consumed = input.size() - inleft;
    s.kind = hkiconv_stop(cd, &s.length);
    return s;
}

struct Case {
    const char *name;
    std::string input;
    int flags;
    int error;
    std::size_t consumed;
    int kind;
    std::size_t length;
};

// Failure messages show the case name instead of a dump of the struct's bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class HostStop : public testing::TestWithParam<Case> {};

// The length is that of the stopping sequence, which is not part of the consumed count:
// "ab\xa4\xff" stops with 2 bytes consumed and a length of 2, both bytes of the broken pair still
// unread.
TEST_P(HostStop, KindAndLength) {
    const Case &c = GetParam();
    hkiconv_t cd = open_flags(c.flags);
    ASSERT_NE(cd, HKICONV_INVALID) << hkiconv_last_error();
    const Stopped s = convert(cd, c.input);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.consumed, c.consumed);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.length, c.length);
    hkiconv_close(cd);
}

// Repaired input is no stop: with the drop flag all 5 bytes of "dropped" are consumed and the
// record is empty. The run of 5000 letters checks that the position holds far into the input.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostStop,
    testing::Values(
        Case{"illegal_byte", "ab\x80" "c", 0, EILSEQ, 2, HKICONV_STOP_ILLEGAL, 1},
        Case{"broken_lead", "ab\xa4\xff", 0, EILSEQ, 2, HKICONV_STOP_ILLEGAL, 2},
        Case{"unmapped_pair", "ab\x81\x40" "c", 0, EILSEQ, 2, HKICONV_STOP_UNMAPPED, 2},
        Case{"lead_at_end", "ab\xa4", 0, EINVAL, 2, HKICONV_STOP_INCOMPLETE, 1},
        Case{"clean", "ab\xa4\x40", 0, 0, 4, HKICONV_STOP_NONE, 0},
        Case{"dropped", "ab\x80\x81\x40", HKICONV_ILLEGAL_DROP, 0, 5, HKICONV_STOP_NONE, 0},
        Case{"long_run_then_unmapped", std::string(5000, 'x') + "\x81\x40", 0, EILSEQ, 5000,
             HKICONV_STOP_UNMAPPED, 2}),
    [](const testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

TEST(HostStopCalls, ALaterCallReplacesTheRecordAndTheLengthMayBeNull) {
    hkiconv_t cd = open_flags(0);
    ASSERT_NE(cd, HKICONV_INVALID) << hkiconv_last_error();
    // A handle that has converted nothing has an empty record.
    EXPECT_EQ(hkiconv_stop(cd, nullptr), HKICONV_STOP_NONE);
    EXPECT_EQ(convert(cd, "\x81\x40").kind, HKICONV_STOP_UNMAPPED);
    // Reading the record does not clear it; this is the second read after the same conversion.
    EXPECT_EQ(hkiconv_stop(cd, nullptr), HKICONV_STOP_UNMAPPED);
    // Output full: no stop on the input.
    const Stopped full = convert(cd, "\xa4\x40", 2);
    // The character takes three bytes in UTF-8 and the room is two. The record of the unmapped
    // pair before it must be gone, its length included.
    EXPECT_EQ(full.error, E2BIG);
    EXPECT_EQ(full.kind, HKICONV_STOP_NONE);
    EXPECT_EQ(full.length, 0u);
    EXPECT_EQ(convert(cd, "\x80").kind, HKICONV_STOP_ILLEGAL);
    // A reset succeeds and also clears the record, here the one the illegal byte has just left.
    EXPECT_EQ(hkiconv(cd, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(hkiconv_stop(cd, nullptr), HKICONV_STOP_NONE);
    hkiconv_close(cd);
}

TEST(HostStopCalls, RefusesBadHandlesAndModulesWithoutTheRequest) {
    std::size_t length = 7;
    // The cast gives both list elements one type, which a braced list in a range-for needs.
    for (hkiconv_t bad : {static_cast<hkiconv_t>(nullptr), HKICONV_INVALID}) {
        // Cleared on each pass, so that EBADF from the first handle cannot satisfy the check for
        // the second.
        errno = 0;
        EXPECT_EQ(hkiconv_stop(bad, &length), -1);
        EXPECT_EQ(errno, EBADF);
    }
    // A refused query leaves the caller's length as it was.
    EXPECT_EQ(length, 7u);

    // This module opens normally but does not answer the stop request, so the query fails with
    // ENOTSUP, not with EBADF, and again writes no length.
    hkiconv_attr attr = HKICONV_ATTR_INIT;
    attr.module_dir = HKICONV_OPTIONAL_MODULE_DIR;
    hkiconv_t cd = hkiconv_open_attr("UTF-8", "BASIC", &attr);
    ASSERT_NE(cd, HKICONV_INVALID) << hkiconv_last_error();
    errno = 0;
    EXPECT_EQ(hkiconv_stop(cd, &length), -1);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(length, 7u);
    hkiconv_close(cd);
}


// HKICONV_COUNT_REPAIRS: what a call repaired, by kind, through the library
// and both modules.
struct Counted {
    std::string output;
    std::size_t result = 0;
    int error = 0;
    std::size_t consumed = 0;
    // Both counts start at -1 because 0 is a result some cases expect; a query that wrote nothing
    // would otherwise pass.
    int illegal = -1;
    int unmapped = -1;
};

Counted count(const char *to, const char *from, int flags, std::string_view input,
              std::size_t room = 65536) {
    hkiconv_attr attr = HKICONV_ATTR_INIT;
    attr.flags = flags;
    hkiconv_t cd = hkiconv_open_attr(to, from, &attr);
    Counted c;
    if (cd == HKICONV_INVALID) {
        ADD_FAILURE() << hkiconv_last_error();
        // The caller's comparisons then fail too, as no case expects a count of -1.
        return c;
    }
    std::string out(room, '\0');
    const char *in = input.data();
    std::size_t inleft = input.size();
    char *op = out.data();
    std::size_t outleft = room;
    errno = 0;
    c.result = hkiconv(cd, &in, &inleft, &op, &outleft);
    // Taken before the copy and the two queries below, which may change errno.
    if (c.result == static_cast<std::size_t>(-1)) c.error = errno;
    c.consumed = input.size() - inleft;
    c.output.assign(out.data(), op);
    // The queries must succeed whether or not the flags ask for counting; without
    // HKICONV_COUNT_REPAIRS they give 0.
    EXPECT_EQ(hkiconv_ctl(cd, HKICONV_CTL_GET_ILLEGAL_COUNT, &c.illegal), 0);
    EXPECT_EQ(hkiconv_ctl(cd, HKICONV_CTL_GET_UNMAPPED_COUNT, &c.unmapped), 0);
    hkiconv_close(cd);
    return c;
}

struct CountCase {
    const char *name;
    const char *from;
    int flags;
    std::string input;
    std::size_t room;
    std::string output;
    int error;
    std::size_t consumed;
    int illegal;
    int unmapped;
};

void PrintTo(const CountCase &c, std::ostream *os) { *os << c.name; }

class HostCount : public testing::TestWithParam<CountCase> {};

TEST_P(HostCount, ByKind) {
    const CountCase &c = GetParam();
    // Each case names only its source; the target is the other encoding of the pair.
    const bool reverse = std::string_view(c.from) == "UTF-8";
    const Counted r = count(reverse ? "BIG5-HKSCS2008" : "UTF-8", c.from, c.flags, c.input, c.room);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.consumed, c.consumed);
    EXPECT_EQ(r.illegal, c.illegal);
    EXPECT_EQ(r.unmapped, c.unmapped);
    // A counting call that succeeds returns the sum of both kinds, 3 + 1 = 4 for "dropped". A
    // failed one returns -1, so the counters are then the only source.
    if (c.error == 0) {
        EXPECT_EQ(r.result, static_cast<std::size_t>(c.illegal + c.unmapped));
    }
}

constexpr int kCount = HKICONV_COUNT_REPAIRS;
const std::string kBig5Faults = "a\x80" "b\xff\xff\x81\x40" "c";  // 3 illegal, 1 unmapped
const std::string kEuro = "\xe2\x82\xac";                         // no BIG5-HKSCS code

// From BIG5-HKSCS the ILLEGAL flags repair unmapped pairs as well, hence four replacements in
// "substituted"; from UTF-8 the NONID flags handle those, and NONID_DROP alone still stops at
// 0xFF. In "output_full" two replacements of 3 bytes fill 6 of the 8, so 2 bytes are consumed and
// counted. In "cut_at_the_end" the lone lead byte is neither consumed nor counted.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostCount,
    testing::Values(
        CountCase{"dropped", "BIG5-HKSCS2008", kCount | HKICONV_ILLEGAL_DROP, kBig5Faults, 64, "abc",
                  0, 8, 3, 1},
        CountCase{"substituted", "BIG5-HKSCS2008", kCount | HKICONV_ILLEGAL_SUBSTITUTE, kBig5Faults,
                  64, "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "c", 0, 8, 3, 1},
        CountCase{"escaped", "BIG5-HKSCS2008", kCount | HKICONV_ILLEGAL_HEX, "\xff\xff\x80", 64,
                  "IL--FFIL--FFIL--80", 0, 3, 3, 0},
        CountCase{"without_the_flag", "BIG5-HKSCS2008", HKICONV_ILLEGAL_DROP, kBig5Faults, 64, "abc",
                  0, 8, 0, 0},
        // Counted once taken: the third replacement has no room.
        CountCase{"output_full", "BIG5-HKSCS2008", kCount | HKICONV_ILLEGAL_SUBSTITUTE,
                  "\xff\xff\xff\xff", 8, "\xef\xbf\xbd\xef\xbf\xbd", E2BIG, 2, 2, 0},
        CountCase{"cut_at_the_end", "BIG5-HKSCS2008", kCount | HKICONV_ILLEGAL_DROP, "\xff\xa4", 64,
                  "", EINVAL, 1, 1, 0},
        CountCase{"stopped", "BIG5-HKSCS2008", kCount, "\xff", 64, "", EILSEQ, 0, 0, 0},
        CountCase{"restoring_counts_nothing", "BIG5-HKSCS2008",
                  kCount | HKICONV_ILLEGAL_DROP | HKICONV_ILLEGAL_UNHEX, "IL--41\xff", 64, "A", 0, 7,
                  0, 0},
        CountCase{"reverse_dropped", "UTF-8", kCount | HKICONV_ILLEGAL_DROP | HKICONV_NONID_DROP,
                  "\xff" + kEuro + kEuro + "a", 64, "a", 0, 8, 1, 2},
        CountCase{"reverse_escaped", "UTF-8", kCount | HKICONV_ILLEGAL_HEX | HKICONV_NONID_HEX,
                  kEuro + "\xff", 64, "NI--E2NI--82NI--ACIL--FF", 0, 4, 1, 1},
        // What was repaired before the stop is counted.
        CountCase{"reverse_stopped_after_repairs", "UTF-8", kCount | HKICONV_NONID_DROP,
                  kEuro + "b\xff", 64, "b", EILSEQ, 4, 0, 1}),
    [](const testing::TestParamInfo<CountCase> &p) { return std::string(p.param.name); });


// A run of bad input converts as each of its sequences converts alone,
// whether the output has room for all of it or for a few bytes a call:
// the loop copies what a repeated replacement wrote instead of building it
// again, and must never copy the wrong one or more than fits.
std::string convert_whole(const char *to, const char *from, int flags, const std::string &input,
                          std::size_t room) {
    // Only the room of the calls changes; what they write together may not.
    hkiconv_attr attr = HKICONV_ATTR_INIT;
    attr.flags = flags;
    // One handle serves all the calls, so whatever state a run leaves is carried across each
    // E2BIG.
    hkiconv_t cd = hkiconv_open_attr(to, from, &attr);
    EXPECT_NE(cd, HKICONV_INVALID) << hkiconv_last_error();
    std::string out;
    const char *in = input.data();
    std::size_t inleft = input.size();
    // The call limit ends the loop if the input stops advancing. A room that takes no output
    // doubles and stays wider: for a 3-byte replacement it goes from 1 to 2 to 4.
    for (int calls = 0; inleft > 0 && calls < 1000000; ++calls) {
        std::string buf(room, '\0');
        char *op = buf.data();
        std::size_t outleft = room;
        const std::size_t r = hkiconv(cd, &in, &inleft, &op, &outleft);
        // Appended before the error is looked at, because a call that ends in E2BIG may have
        // written output first.
        out.append(buf.data(), op);
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
            ADD_FAILURE() << "errno " << errno << " with " << inleft << " bytes left";
            break;
        }
        // Room for less than what stands for the next sequence: more.
        if (r == static_cast<std::size_t>(-1) && op == buf.data()) room *= 2;
    }
    hkiconv_close(cd);
    return out;
}

TEST(HostRuns, BadInputConvertsAsEachSequenceAlone) {
    struct Direction {
        const char *from, *to;
        std::vector<std::string> units;
    };
    // Each unit must be complete on its own: a lone lead byte would end in EINVAL, which
    // convert_whole reports as a failure. Valid characters are mixed in to break up the runs.
    const Direction directions[] = {
        {"BIG5-HKSCS2008", "UTF-8", {"\xFF", "\x80", "\x81\x40", "\xA4\n", "a", "\xA4\x40", "\xA4\xFF"}},
        {"UTF-8", "BIG5-HKSCS2008",
         {"\xFF", "\x80", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "a", "\xE4\xB8\x80", "\xC3("}},
    };
    // Every set repairs both kinds of fault, since any EILSEQ would fail the test. The last set
    // repeats the third with counting on, which must not change the output.
    const int flag_sets[] = {
        HKICONV_ILLEGAL_DROP | HKICONV_NONID_DROP,
        HKICONV_ILLEGAL_SUBSTITUTE | HKICONV_NONID_DROP,
        HKICONV_ILLEGAL_HEX | HKICONV_NONID_HEX,
        HKICONV_ILLEGAL_HEX | HKICONV_NONID_HEX | HKICONV_COUNT_REPAIRS,
    };
    // A fixed start makes every run of the test build the same input. It is not set back between
    // combinations, so they do not all get the same sequence.
    unsigned seed = 7;
    for (const Direction &d : directions)
        for (int flags : flag_sets) {
            std::string input, expected;
            for (int i = 0; i < 600; ++i) {
                seed = seed * 1103515245u + 12345u;
                // Runs of one unit, and of units mixed, of varied lengths.
                const std::string &unit = d.units[(seed >> 16) % d.units.size()];
                // One copy plus 0 to 3 times 0 to 4 more, so 1 to 13. With 32-bit arithmetic the
                // first step from 7 gives 3429651764: unit 0, factors 1 and 0, one copy.
                const int repeat = 1 + static_cast<int>((seed >> 8) % 4) * static_cast<int>((seed >> 4) % 5);
                for (int k = 0; k < repeat; ++k) {
                    input += unit;
                    // A new handle for each unit leaves no earlier replacement to copy from, and
                    // 256 bytes are ample for one unit, so this is the plain result to compare
                    // with.
                    expected += convert_whole(d.to, d.from, flags, unit, 256);
                }
            }
            // The first room holds the whole output in one call; the small ones break runs, and at
            // first even single replacements, across calls.
            for (std::size_t room : {std::size_t{1} << 20, std::size_t{7}, std::size_t{3}, std::size_t{1}}) {
                const std::string got = convert_whole(d.to, d.from, flags, input, room);
                // Compared as a bool so that a failure prints two sizes and not two very long
                // strings.
                EXPECT_TRUE(got == expected) << d.from << " flags " << flags << " room " << room << ": "
                                             << got.size() << " bytes against " << expected.size();
            }
        }
}

}  // namespace

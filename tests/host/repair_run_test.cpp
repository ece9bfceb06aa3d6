// Runs of repaired input (a file of 0xFF, a binary read as text): the loop
// takes the copies of a repaired sequence in one step and writes what
// stands for them as a repeated pattern. Through the library and both
// modules, every run must convert exactly as the per-character step
// converts it: the same bytes, the same counts, E2BIG at the same input
// position whatever room each call has, and the same outcome wherever the
// input is cut between two calls.
//
// The per-character step is what a handle that restores escapes runs (the
// escape scan goes before every character, so no run is taken there); the
// inputs hold no escape, so its output is the same. Each call of the handle
// under test is made next to the same call of that one, from the same
// position with the same room.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "hkiconv/hkiconv.h"

namespace {

constexpr std::size_t kAmple = 1 << 16;
constexpr char kGuard = '\x5A';
constexpr std::size_t kGuardBytes = 80;  // more than a store of the pattern

struct Call {
    std::string output;
    std::size_t consumed = 0;
    int error = 0;  // errno of a failed call, 0 on success
    std::size_t result = 0;
    int illegal = 0;
    int unmapped = 0;
    bool scribbled = false;  // something written past the room
};

class Handle {
public:
    Handle(const char *to, const char *from, int flags) {
        hkiconv_attr attr = HKICONV_ATTR_INIT;
        attr.flags = flags;
        cd_ = hkiconv_open_attr(to, from, &attr);
        counting_ = (flags & HKICONV_COUNT_REPAIRS) != 0;
    }
    ~Handle() {
        if (cd_ != HKICONV_INVALID) hkiconv_close(cd_);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    bool ok() const { return cd_ != HKICONV_INVALID; }

    Call call(std::string_view input, std::size_t room) {
        std::string out(room + kGuardBytes, kGuard);
        const char *in = input.data();
        std::size_t inleft = input.size();
        char *op = out.data();
        std::size_t outleft = room;
        Call c;
        errno = 0;
        c.result = hkiconv(cd_, &in, &inleft, &op, &outleft);
        if (c.result == static_cast<std::size_t>(-1)) c.error = errno;
        c.consumed = input.size() - inleft;
        c.output.assign(out.data(), op);
        c.scribbled = out.find_first_not_of(kGuard, room) != std::string::npos ||
                      static_cast<std::size_t>(op - out.data()) + outleft != room;
        if (counting_) {
            EXPECT_EQ(hkiconv_ctl(cd_, HKICONV_CTL_GET_ILLEGAL_COUNT, &c.illegal), 0);
            EXPECT_EQ(hkiconv_ctl(cd_, HKICONV_CTL_GET_UNMAPPED_COUNT, &c.unmapped), 0);
        }
        return c;
    }

    // Back to the initial state between inputs.
    void reset() { hkiconv(cd_, nullptr, nullptr, nullptr, nullptr); }

private:
    hkiconv_t cd_ = HKICONV_INVALID;
    bool counting_ = false;
};

struct Unit {
    const char *name;
    std::string bytes;
    int illegal;   // repairs of each kind in one copy
    int unmapped;
};

struct Direction {
    const char *name;
    const char *from, *to;
    std::string before, after;  // text around the run
    std::vector<Unit> units;
};

const Direction kDirections[] = {
    {"big5_to_utf8", "BIG5-HKSCS2008", "UTF-8", "a\xA4\x40", "\xA4\x40zyxwvutsrqponmlkjihgfedcba",
     {{"ff", "\xFF", 1, 0},
      {"byte_80", "\x80", 1, 0},
      {"ff_80", "\xFF\x80", 2, 0},
      {"unmapped_pair", "\x81\x40", 0, 1},
      {"lead_before_lf", "\xA4\n", 1, 0}}},
    {"utf8_to_big5", "UTF-8", "BIG5-HKSCS2008", "a\xE4\xB8\x80", "\xE4\xB8\x80zyxwvutsrqponmlkjihgfedcba",
     {{"ff", "\xFF", 1, 0},
      {"continuation", "\x80", 1, 0},
      {"lead_alone", "\xE0", 1, 0},
      {"no_big5_form", "\xE2\x82\xAC", 0, 1},
      {"lead_before_paren", "\xC3(", 1, 0}}},
};

const int kBehaviours[] = {
    HKICONV_ILLEGAL_DROP | HKICONV_NONID_DROP,
    HKICONV_ILLEGAL_SUBSTITUTE | HKICONV_NONID_HEX,
    HKICONV_ILLEGAL_HEX | HKICONV_NONID_HEX,
};

// Lengths around the 64-byte stores and the 16-byte comparisons.
std::vector<int> run_lengths() {
    std::vector<int> n;
    for (int i = 1; i <= 20; ++i) n.push_back(i);
    for (int i : {31, 32, 33, 63, 64, 65, 100, 127, 128, 129, 200}) n.push_back(i);
    return n;
}

struct Param {
    const Direction *direction;
    const Unit *unit;
};

void PrintTo(const Param &p, std::ostream *os) { *os << p.direction->name << " " << p.unit->name; }

std::string param_name(const testing::TestParamInfo<Param> &p) {
    return std::string(p.param.direction->name) + "_" + p.param.unit->name;
}

std::vector<Param> all_params() {
    std::vector<Param> params;
    for (const Direction &d : kDirections)
        for (const Unit &u : d.units) params.push_back({&d, &u});
    return params;
}

class RepairRun : public testing::TestWithParam<Param> {
protected:
    std::string input(int copies) const {
        const Direction &d = *GetParam().direction;
        std::string s = d.before;
        for (int i = 0; i < copies; ++i) s += GetParam().unit->bytes;
        return s + d.after;
    }
};

#define CONTEXT d.name << " " << GetParam().unit->name << " flags " << flags << " copies " << n

// The same call of both handles, compared; the handle under test's call.
Call lockstep(Handle &tested, Handle &oracle, std::string_view input, std::size_t room, bool counting,
              const std::string &where) {
    const Call got = tested.call(input, room);
    const Call want = oracle.call(input, room);
    EXPECT_FALSE(got.scribbled) << where;
    EXPECT_EQ(got.output, want.output) << where;
    EXPECT_EQ(got.consumed, want.consumed) << where;
    EXPECT_EQ(got.error, want.error) << where;
    if (counting) {
        if (got.error == 0) {
            EXPECT_EQ(got.result, static_cast<std::size_t>(got.illegal + got.unmapped)) << where;
        }
    } else {
        EXPECT_EQ(got.result, want.result) << where;
    }
    return got;
}

TEST_P(RepairRun, OneCallMatchesThePerCharacterStep) {
    const Direction &d = *GetParam().direction;
    const Unit &u = *GetParam().unit;
    for (int behaviour : kBehaviours)
        for (int count : {0, HKICONV_COUNT_REPAIRS}) {
            const int flags = behaviour | count;
            Handle tested(d.to, d.from, flags);
            Handle oracle(d.to, d.from, behaviour | HKICONV_ILLEGAL_UNHEX);
            ASSERT_TRUE(tested.ok() && oracle.ok()) << hkiconv_last_error();
            for (int n : run_lengths()) {
                const std::string text = input(n);
                const Call c = lockstep(tested, oracle, text, kAmple, count != 0,
                                        testing::PrintToString(n));
                EXPECT_EQ(c.error, 0) << CONTEXT;
                EXPECT_EQ(c.consumed, text.size()) << CONTEXT;
                if (count != 0) {
                    EXPECT_EQ(c.illegal, n * u.illegal) << CONTEXT;
                    EXPECT_EQ(c.unmapped, n * u.unmapped) << CONTEXT;
                }
                tested.reset();
                oracle.reset();
            }
        }
}

// Two calls, the first ending at every point of the input (a character it
// cuts is left to the second, as EINVAL says).
TEST_P(RepairRun, CutAtEveryPoint) {
    const Direction &d = *GetParam().direction;
    for (int behaviour : kBehaviours)
        for (int count : {0, HKICONV_COUNT_REPAIRS}) {
            const int flags = behaviour | count;
            Handle tested(d.to, d.from, flags);
            Handle oracle(d.to, d.from, behaviour | HKICONV_ILLEGAL_UNHEX);
            ASSERT_TRUE(tested.ok() && oracle.ok()) << hkiconv_last_error();
            for (int n : run_lengths()) {
                const std::string text = input(n);
                const Call whole = tested.call(text, kAmple);
                tested.reset();
                for (std::size_t cut = 0; cut <= text.size(); ++cut) {
                    const std::string where = "cut " + std::to_string(cut);
                    const std::string_view all(text);
                    const Call first = lockstep(tested, oracle, all.substr(0, cut), kAmple, count != 0, where);
                    ASSERT_TRUE(first.error == 0 || first.error == EINVAL) << CONTEXT << " " << where;
                    const Call second =
                        lockstep(tested, oracle, all.substr(first.consumed), kAmple, count != 0, where);
                    ASSERT_EQ(second.error, 0) << CONTEXT << " " << where;
                    ASSERT_EQ(first.output + second.output, whole.output) << CONTEXT << " " << where;
                    ASSERT_EQ(first.illegal + second.illegal, whole.illegal) << CONTEXT << " " << where;
                    ASSERT_EQ(first.unmapped + second.unmapped, whole.unmapped) << CONTEXT << " " << where;
                    tested.reset();
                    oracle.reset();
                }
            }
        }
}

// Calls with the same room each, from where the last one stopped: E2BIG
// where the next sequence's output no longer fits, nothing written past
// the room. Where the room is too small for the next sequence, the
// smallest room that takes it is found, a byte at a time.
TEST_P(RepairRun, EveryRoomSize) {
    const Direction &d = *GetParam().direction;
    for (int behaviour : kBehaviours)
        for (int count : {0, HKICONV_COUNT_REPAIRS}) {
            const int flags = behaviour | count;
            Handle tested(d.to, d.from, flags);
            Handle oracle(d.to, d.from, behaviour | HKICONV_ILLEGAL_UNHEX);
            ASSERT_TRUE(tested.ok() && oracle.ok()) << hkiconv_last_error();
            for (int n : {1, 2, 3, 7, 16, 17, 21, 63, 64, 65, 129, 200}) {
                const std::string text = input(n);
                const Call whole = tested.call(text, kAmple);
                tested.reset();
                std::vector<std::size_t> rooms;
                for (std::size_t r = 1; r <= 70; ++r) rooms.push_back(r);
                for (std::size_t r : {127, 128, 129, 190, 191, 192, 193, 256}) rooms.push_back(r);
                for (std::size_t room : rooms) {
                    std::string output;
                    int illegal = 0, unmapped = 0;
                    std::size_t at = 0;
                    for (int calls = 0; at < text.size() && calls < 100000; ++calls) {
                        const std::string where = "room " + std::to_string(room) + " at " + std::to_string(at);
                        const Call c = lockstep(tested, oracle, std::string_view(text).substr(at), room,
                                                count != 0, where);
                        ASSERT_TRUE(c.error == 0 || c.error == E2BIG) << CONTEXT << " " << where;
                        output += c.output;
                        illegal += c.illegal;
                        unmapped += c.unmapped;
                        at += c.consumed;
                        // The smallest room that takes the next sequence.
                        for (std::size_t wider = room + 1;
                             c.error == E2BIG && c.consumed == 0 && at < text.size(); ++wider) {
                            ASSERT_LE(wider, room + 64) << CONTEXT << " " << where;
                            const Call w = lockstep(tested, oracle, std::string_view(text).substr(at), wider,
                                                    count != 0, where + " widened");
                            ASSERT_TRUE(w.error == 0 || w.error == E2BIG) << CONTEXT << " " << where;
                            output += w.output;
                            illegal += w.illegal;
                            unmapped += w.unmapped;
                            at += w.consumed;
                            if (w.consumed > 0) break;
                        }
                    }
                    ASSERT_EQ(at, text.size()) << CONTEXT << " room " << room;
                    ASSERT_EQ(output, whole.output) << CONTEXT << " room " << room;
                    ASSERT_EQ(illegal, whole.illegal) << CONTEXT << " room " << room;
                    ASSERT_EQ(unmapped, whole.unmapped) << CONTEXT << " room " << room;
                    tested.reset();
                    oracle.reset();
                }
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Runs, RepairRun, testing::ValuesIn(all_params()), param_name);

}  // namespace

// The UTF-8 to BIG5-HKSCS pairing's loop with the bulk step against the
// module's loop without it, built into the test from the module's own
// objects. Both run on states opened the same way and get the same calls
// (the same input pieces and output room); after every call the return
// value, errno, the state's _errno, count and stop record, both positions
// and the whole output buffer (also beyond the returned position) must be
// the same. The dense index is checked against the exported table on
// every code point it covers.
#define ICV_SOURCE_FILE "tests/fast_path/reverse_fast_path_test"
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "UTF-8%BIG5-HKSCS2008/utf8_big5hk_fast.h"
#include "UTF-8%BIG5-HKSCS2008/utf8_big5hk_index.h"
#include "UTF-8%BIG5-HKSCS2008/utf8_big5hk_kernels.h"
#include "encodings/BIG5-HKSCS2008_reverse.h"
#include "generic_iconv/fast_path_driver.h"
#include "generic_iconv/generic_iconv.h"
#include "hkiconv/icv_module.h"
#include "tests/fast_path/reverse_step_run.h"

namespace {

using hkiconv_test::Bytes;
using hkiconv_test::StepRun;

void push_utf8(Bytes &s, std::uint32_t cp) {
    if (cp < 0x80) {
        s.push_back(static_cast<unsigned char>(cp));
    } else if (cp < 0x800) {
        s.push_back(static_cast<unsigned char>(0xC0 | (cp >> 6)));
        s.push_back(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        s.push_back(static_cast<unsigned char>(0xE0 | (cp >> 12)));
        s.push_back(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
    } else {
        s.push_back(static_cast<unsigned char>(0xF0 | (cp >> 18)));
        s.push_back(static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F)));
        s.push_back(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
    }
}

std::vector<code_pair> reverse_pairs() {
    return {unicode_big5hk2008_tab, unicode_big5hk2008_tab + hkiconv::kUnicodeBig5hk2008Pairs};
}

// ---------------------------------------------------------------------------
// The dense index

TEST(ReverseDenseIndex, EveryCodePointAgreesWithTheExportedTable) {
    std::vector<unsigned int> code(hkiconv::utf8_big5hk::kIndexEnd, 0);
    for (const code_pair &p : reverse_pairs()) {
        ASSERT_LT(p.key, hkiconv::utf8_big5hk::kIndexEnd) << std::hex << p.key;
        code[p.key] = p.value;
    }
    int filled = 0;
    for (std::uint32_t cp = 0; cp < hkiconv::utf8_big5hk::kIndexEnd; ++cp) {
        // The letters that may begin a composition are left to it.
        const unsigned int want = cp == 0x00CA || cp == 0x00EA ? 0 : code[cp];
        ASSERT_EQ(hkiconv::utf8_big5hk::index_code(cp), want) << std::hex << cp;
        // The flat copy of the first plane.
        if (cp < 0x10000) {
            ASSERT_EQ(hkiconv::utf8_big5hk::bmp_code(cp), want) << std::hex << cp;
        }
        filled += want != 0;
    }
    EXPECT_EQ(filled, hkiconv::kUnicodeBig5hk2008Pairs - 2);
    EXPECT_NE(code[0x00CA], 0u);
    EXPECT_NE(code[0x00EA], 0u);
}

// ---------------------------------------------------------------------------
// Which calls take the bulk step

conv_state *open_state(int flags) {
    void *h = _icv_open_attr(flags, nullptr);
    EXPECT_NE(h, ICV_NO_HANDLE);
    return static_cast<conv_state *>(h);
}

struct StateChange {
    const char *name;
    std::function<void(conv_state *)> apply;
};

TEST(ReversePlainState, OnlyTheModulesOwnStateIsPlain) {
    for (int flags : {0, BEHAV_ILLEGAL_DROP, BEHAV_ILLEGAL_SUBSTITUTE, BEHAV_ILLEGAL_HEX, BEHAV_NUL_CONTINUE,
                      BEHAV_NONID_DROP | BEHAV_NONID_HEX | BEHAV_NONID_TRANSLIT}) {
        conv_state *st = open_state(flags);
        EXPECT_TRUE(hkiconv::utf8_big5hk_plain_state(st)) << flags;
        _icv_close(st);
    }
    static const comp_entry other_tab[4] = {};
    const StateChange changes[] = {
        {"lenient UTF-8 source", [](conv_state *st) { st->from_enc = &utf8_desc; }},
        {"target is UTF-8", [](conv_state *st) { st->to_enc = &utf8_desc; }},
        {"wide source", [](conv_state *st) { st->from_wchar = 1; }},
        {"wide target", [](conv_state *st) { st->to_wchar = 1; }},
        {"decompose on write", [](conv_state *st) { st->comp_mode = 1; }},
        {"other table", [](conv_state *st) { st->comp_tab = other_tab; }},
        {"no table", [](conv_state *st) { st->comp_tab = nullptr; }},
        {"shorter table", [](conv_state *st) { st->comp_tab_len = 3; }},
        {"illegal unhex", [](conv_state *st) { st->behavior |= BEHAV_ILLEGAL_UNHEX; }},
        {"non-identical unhex", [](conv_state *st) { st->behavior |= BEHAV_NONID_UNHEX; }},
        {"escape candidate held", [](conv_state *st) { st->hex_buf_len = 1; }},
        {"composition candidate held", [](conv_state *st) { st->comp_buf_len = 1; }},
    };
    for (const StateChange &c : changes) {
        conv_state *st = open_state(0);
        c.apply(st);
        EXPECT_FALSE(hkiconv::utf8_big5hk_plain_state(st)) << c.name;
        st->hex_buf_len = 0;
        st->comp_buf_len = 0;
        _icv_close(st);
    }
}

// The loop with the bulk step skips the source's state operations, which
// holds only while the plain state's source has none.
TEST(ReversePlainState, SourceKeepsStateAsTheFastPathAssumes) {
    conv_state *st = open_state(0);
    const bool keeps_state = st->from_enc->save_state != nullptr || st->from_enc->restore_state != nullptr;
    EXPECT_EQ(keeps_state, hkiconv::utf8_big5hk::Kernels::kSourceKeepsState);
    _icv_close(st);
}

// ---------------------------------------------------------------------------
// Lockstep comparison

struct CallResult {
    unsigned int result;
    int error;
    int state_errno;
    unsigned int non_id_count;
    unsigned int stop;
    std::size_t consumed;
    std::size_t produced;
    bool operator==(const CallResult &) const = default;
};

std::ostream &operator<<(std::ostream &os, const CallResult &r) {
    return os << "{result=" << static_cast<int>(r.result) << " errno=" << r.error << " _errno=" << r.state_errno
              << " count=" << r.non_id_count << " stop=" << r.stop << " consumed=" << r.consumed
              << " produced=" << r.produced << "}";
}

using Loop = std::function<unsigned int(conv_state *, const unsigned char **, unsigned int *, unsigned char **,
                                        unsigned int *)>;

unsigned int module_entry(conv_state *st, const unsigned char **in, unsigned int *inleft, unsigned char **out,
                          unsigned int *outleft) {
    return _icv_iconv(st, reinterpret_cast<const char **>(in), inleft, reinterpret_cast<char **>(out), outleft);
}

using LoopFn = unsigned int (*)(conv_state *, const unsigned char **, unsigned int *, unsigned char **,
                                unsigned int *) noexcept;

// A level's loop as the module dispatches to it: only in the plain state
// (a composition base that waits from an earlier call, say, must go out
// before anything the bulk step would convert).
template <LoopFn kLevelLoop>
unsigned int dispatched(conv_state *st, const unsigned char **in, unsigned int *inleft, unsigned char **out,
                        unsigned int *outleft) {
    if (hkiconv::utf8_big5hk_plain_state(st)) return kLevelLoop(st, in, inleft, out, outleft);
    return hkiconv::utf8_big5hk_convert_generic(st, in, inleft, out, outleft);
}
const Loop kWidest = dispatched<hkiconv::utf8_big5hk_convert>;
const Loop kAvx2 = dispatched<hkiconv::utf8_big5hk_convert_avx2>;
const Loop kBaseline = dispatched<hkiconv::utf8_big5hk_convert_portable>;

struct Tally {
    int success = 0, e2big = 0, eilseq = 0, einval = 0;
    void add(const CallResult &r) {
        if (r.result != ICV_ERROR) ++success;
        else if (r.error == E2BIG) ++e2big;
        else if (r.error == EILSEQ) ++eilseq;
        else if (r.error == EINVAL) ++einval;
    }
};
Tally g_tally;

struct Side {
    conv_state *st = nullptr;
    Loop loop;
    Bytes out;
    std::size_t in_pos = 0;
    std::size_t out_pos = 0;
};

CallResult call(Side &s, const Bytes &input, std::size_t piece, std::size_t room) {
    const unsigned char *in = input.data() + s.in_pos;
    auto inleft = static_cast<unsigned int>(piece);
    unsigned char *op = s.out.data() + s.out_pos;
    auto outleft = static_cast<unsigned int>(room);
    errno = EDOM;  // the loop must set errno itself, to 0 on success
    CallResult r{};
    r.result = s.loop(s.st, &in, &inleft, &op, &outleft);
    r.error = errno;
    r.state_errno = s.st->_errno;
    r.non_id_count = s.st->non_id_count;
    r.stop = s.st->stop;
    r.consumed = static_cast<std::size_t>(in - (input.data() + s.in_pos));
    r.produced = static_cast<std::size_t>(op - (s.out.data() + s.out_pos));
    EXPECT_EQ(r.consumed, piece - inleft);
    EXPECT_EQ(r.produced, room - outleft);
    s.in_pos += r.consumed;
    s.out_pos += r.produced;
    return r;
}

struct RunShape {
    int flags = 0;
    bool one_shot = false;
    std::size_t max_piece = 0;  // 0: the whole rest of the input in each call
    std::size_t max_room = 0;   // 0: always ample room
    std::vector<int> flag_changes;
};

// Runs the same calls on both sides until the input is used up (or a call
// limit is reached) and compares after each call. A caller that meets
// EILSEQ steps over one byte, as a host would that skips bad input.
void lockstep(const Loop &a_loop, const Loop &b_loop, const Bytes &input, const RunShape &shape,
              unsigned int seed) {
    SCOPED_TRACE("flags=" + std::to_string(shape.flags) + " one_shot=" + std::to_string(shape.one_shot) +
                 " max_piece=" + std::to_string(shape.max_piece) + " max_room=" + std::to_string(shape.max_room) +
                 " seed=" + std::to_string(seed));
    std::mt19937 rng(seed);
    Side a, b;
    a.loop = a_loop;
    b.loop = b_loop;
    a.st = open_state(shape.flags);
    b.st = open_state(shape.flags);
    a.st->via_iconvstr = b.st->via_iconvstr = shape.one_shot ? 1 : 0;
    const std::size_t capacity = input.size() * 12 + 64;
    a.out.resize(capacity);
    for (std::size_t i = 0; i < capacity; ++i) a.out[i] = static_cast<unsigned char>(i * 37 + 11);
    b.out = a.out;

    for (int calls = 0; calls < 4000 && a.in_pos < input.size(); ++calls) {
        const std::size_t rest = input.size() - a.in_pos;
        std::size_t piece = rest;
        if (shape.max_piece != 0)
            piece = std::min(rest, std::uniform_int_distribution<std::size_t>(1, shape.max_piece)(rng));
        std::size_t room = capacity - a.out_pos;
        if (shape.max_room != 0)
            room = std::min(room, std::uniform_int_distribution<std::size_t>(0, shape.max_room)(rng));
        if (!shape.flag_changes.empty() && rng() % 4 == 0)
            a.st->behavior = b.st->behavior = shape.flag_changes[rng() % shape.flag_changes.size()];

        const CallResult ra = call(a, input, piece, room);
        const CallResult rb = call(b, input, piece, room);
        ASSERT_EQ(ra, rb) << "call " << calls << " at input byte " << a.in_pos - ra.consumed;
        g_tally.add(ra);
        ASSERT_EQ(a.st->hex_buf_len, b.st->hex_buf_len);
        ASSERT_EQ(a.st->comp_buf_len, b.st->comp_buf_len);
        ASSERT_TRUE(a.out == b.out) << "output buffers differ after call " << calls;

        if (ra.result == ICV_ERROR && ra.error == EILSEQ) {
            a.in_pos += 1;
            b.in_pos += 1;
        } else if (ra.result == ICV_ERROR && ra.error == EINVAL && piece == rest) {
            break;  // the input ends inside a character
        } else if (shape.one_shot && ra.result != ICV_ERROR && ra.consumed < piece && input[a.in_pos] == 0) {
            break;  // a NUL ends a one-shot string
        }
    }
    _icv_close(a.st);
    _icv_close(b.st);
}

// Every road a call in the module's plain state may take, against the
// module's loop without the bulk step: the module's entry point, and the
// loop built with each processor level (each where the processor has it),
// in the plain state.
void lockstep_fast(const Bytes &input, const RunShape &shape, unsigned int seed) {
    for (const Loop &loop : {Loop(module_entry), kWidest, kAvx2, kBaseline})
        lockstep(loop, hkiconv::utf8_big5hk_convert_generic, input, shape, seed);
}

// Random UTF-8 text: ASCII runs of every length, characters with a code
// with forms of two, three and four bytes, the composition bases with and
// without their marks, characters without a code, and every kind of bad
// input.
class InputMaker {
public:
    explicit InputMaker(unsigned int seed) : rng_(seed) {
        for (const code_pair &p : reverse_pairs()) {
            (p.key < 0x800 ? two_ : p.key < 0x10000 ? three_ : four_).push_back(p.key);
        }
    }

    Bytes make(std::size_t length) {
        Bytes s;
        while (s.size() < length) {
            const unsigned int kind = pick(100);
            if (kind < 25) {
                const std::size_t n = pick(8) == 0 ? pick(200) : pick(12) + 1;
                for (std::size_t i = 0; i < n; ++i) {
                    const unsigned int r = pick(100);
                    s.push_back(static_cast<unsigned char>(r < 2 ? 0 : r < 6 ? '\n' : 0x20 + pick(95)));
                }
            } else if (kind < 60) {
                for (unsigned int i = 0, n = pick(10) + 1; i < n; ++i) push_utf8(s, from(three_));
            } else if (kind < 66) {
                push_utf8(s, from(two_));
            } else if (kind < 72) {
                push_utf8(s, from(four_));
            } else if (kind < 77) {
                push_utf8(s, pick(2) ? 0x00CA : 0x00EA);
                if (pick(3) != 0) push_utf8(s, pick(2) ? 0x0304 : 0x030C);
            } else if (kind < 83) {
                // (overlong forms of characters with a code among the bad input below)
                // without a code: Latin, Hangul, an emoji, plane 2 gaps, a mark alone
                static const std::uint32_t none[] = {0x0100, 0x0304, 0x030C, 0xAC00, 0x1F600, 0x20001, 0x2FFFF,
                                                     0x30000, 0xFFFD, 0xFFFF, 0x10FFFF};
                push_utf8(s, none[pick(std::size(none))]);
            } else if (kind < 95) {
                static const std::vector<Bytes> bad = {
                    {0x80}, {0xBF}, {0xC0, 0xAF}, {0xC1, 0x81}, {0xC2}, {0xC2, 0x41}, {0xE0, 0x80, 0x80},
                    {0xE0, 0x9F, 0xBF}, {0xE0, 0x82, 0xA2}, {0xF0, 0x84, 0xB8, 0x80}, {0xF0, 0x80, 0x82, 0xA2},
                    {0xC2, 0xA2, 0xA2}, {0xED, 0xA0, 0x80}, {0xED, 0xBF, 0xBF}, {0xE4, 0xB8}, {0xE4, 0x0A},
                    {0xE4, 0xB8, 0x41}, {0xF0, 0x8F, 0xBF, 0xBF}, {0xF0, 0xA0, 0x80}, {0xF0, 0xA0, 0x80, 0x20},
                    {0xF4, 0x90, 0x80, 0x80}, {0xF5, 0x80, 0x80, 0x80}, {0xF8}, {0xFF}, {0xFE}};
                const Bytes &b = bad[pick(static_cast<unsigned int>(bad.size()))];
                s.insert(s.end(), b.begin(), b.end());
            } else if (kind < 97) {
                s.push_back(0);
            } else {
                // escapes and their beginnings, for the restoration scan
                static const char *const escapes[] = {"IL--E4", "NI--E4B880", "NI--", "IL-", "IL--C2A2"};
                const char *e = escapes[pick(std::size(escapes))];
                s.insert(s.end(), e, e + std::strlen(e));
            }
        }
        if (pick(3) == 0) {
            // cut off
            Bytes form;
            push_utf8(form, from(pick(2) ? three_ : four_));
            s.insert(s.end(), form.begin(), form.begin() + 1 + pick(static_cast<unsigned int>(form.size() - 1)));
        }
        return s;
    }

private:
    unsigned int pick(std::size_t n) {
        return std::uniform_int_distribution<unsigned int>(0, static_cast<unsigned int>(n - 1))(rng_);
    }
    std::uint32_t from(const std::vector<std::uint32_t> &v) { return v[pick(v.size())]; }

    std::mt19937 rng_;
    std::vector<std::uint32_t> two_, three_, four_;
};

const int kStreamFlagSets[] = {
    0,
    BEHAV_ILLEGAL_DROP,
    BEHAV_ILLEGAL_SUBSTITUTE,
    BEHAV_ILLEGAL_HEX,
    BEHAV_NONID_DROP,
    BEHAV_NONID_HEX,
    BEHAV_NONID_TRANSLIT,
    BEHAV_ILLEGAL_HEX | BEHAV_NONID_HEX,
    BEHAV_ILLEGAL_SUBSTITUTE | BEHAV_NONID_DROP,
};
const int kOneShotFlagSets[] = {
    0,
    BEHAV_NUL_CONTINUE,
    BEHAV_ILLEGAL_SUBSTITUTE | BEHAV_NONID_HEX,
    BEHAV_NUL_CONTINUE | BEHAV_ILLEGAL_DROP | BEHAV_NONID_DROP,
};

struct Cut {
    std::size_t max_piece;
    std::size_t max_room;
};
const Cut kCuts[] = {{0, 0}, {0, 7}, {16, 0}, {3, 5}, {40, 24}, {300, 70}, {1, 4}, {64, 0}};

TEST(ReverseLockstep, LoopWithBulkStepEqualsModuleLoop) {
    g_tally = {};
    InputMaker maker(20261221);
    unsigned int seed = 1;
    for (const Cut &c : kCuts) {
        std::vector<RunShape> shapes;
        for (int f : kStreamFlagSets) shapes.push_back({f, false, c.max_piece, c.max_room, {}});
        for (int f : kOneShotFlagSets) shapes.push_back({f, true, c.max_piece, c.max_room, {}});
        for (const RunShape &shape : shapes) {
            for (int round = 0; round < 3; ++round) {
                lockstep_fast(maker.make(round == 0 ? 64 : 900), shape, seed++);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
    EXPECT_GE(g_tally.success, 50);
    EXPECT_GE(g_tally.e2big, 50);
    EXPECT_GE(g_tally.eilseq, 50);
    EXPECT_GE(g_tally.einval, 50);
}

// Through the entry point, with the flags switched between calls, so that
// calls move between the loops (escape restoration takes the one without
// the bulk step, and so does a call that finds a composition base held).
TEST(ReverseLockstep, ModuleEntryEqualsModuleLoopWhileFlagsChange) {
    g_tally = {};
    InputMaker maker(7);
    const std::vector<int> changes = {0, BEHAV_ILLEGAL_UNHEX, BEHAV_NONID_UNHEX | BEHAV_ILLEGAL_HEX,
                                      BEHAV_NONID_HEX, BEHAV_ILLEGAL_DROP | BEHAV_NONID_UNHEX};
    unsigned int seed = 100;
    for (const Cut &c : kCuts) {
        for (bool one_shot : {false, true}) {
            for (int round = 0; round < 4; ++round) {
                const RunShape shape{0, one_shot, c.max_piece, c.max_room, changes};
                lockstep(module_entry, hkiconv::utf8_big5hk_convert_generic, maker.make(600), shape, seed++);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
    EXPECT_GE(g_tally.success, 20);
    EXPECT_GE(g_tally.eilseq, 20);
}

// ASCII runs of every length around the block sizes (and past two of the
// long runs taken 128 bytes at a time), between CJK characters, with a NUL
// at several places, and output room ample or tight: the edges of the
// block copy.
TEST(ReverseLockstep, AsciiRunsAroundBlockEdges) {
    unsigned int seed = 5000;
    for (std::size_t n = 0; n <= 300; ++n) {
        Bytes base;
        push_utf8(base, 0x4E00);
        for (std::size_t i = 0; i < n; ++i) base.push_back(static_cast<unsigned char>('a' + i % 26));
        push_utf8(base, 0x20547);  // plane 2
        base.push_back('A');
        std::vector<Bytes> inputs = {base};
        if (n > 0) {
            for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
                Bytes with_nul = base;
                with_nul[3 + at] = 0;
                inputs.push_back(with_nul);
            }
        }
        for (const Bytes &input : inputs) {
            for (bool one_shot : {false, true}) {
                for (int f : {0, BEHAV_NUL_CONTINUE}) {
                    lockstep_fast(input, RunShape{f, one_shot, 0, 0, {}}, seed++);
                    lockstep_fast(input, RunShape{f, one_shot, 0, n + 3, {}}, seed++);
                    if (::testing::Test::HasFatalFailure()) return;
                }
            }
        }
    }
}

// The code points of the table whose forms have three bytes, and those
// whose forms have four.
std::vector<std::uint32_t> table_code_points(bool four_bytes) {
    std::vector<std::uint32_t> cps;
    for (const code_pair &p : reverse_pairs())
        if (four_bytes ? p.key >= 0x10000 : p.key >= 0x800 && p.key < 0x10000) cps.push_back(p.key);
    return cps;
}

// Text that switches between short ASCII words and runs of characters with
// a code of every length up to eleven, with a plane-2 character now and
// then: all of it converts, so that the bulk step runs to its end.
Bytes switching_text(std::size_t length, bool plane2) {
    static const std::vector<std::uint32_t> three = table_code_points(false);
    static const std::vector<std::uint32_t> four = table_code_points(true);
    Bytes text;
    for (unsigned int i = 0; text.size() < length; ++i) {
        for (unsigned int k = 0; k <= i % 5; ++k) text.push_back(static_cast<unsigned char>('a' + (i + k) % 26));
        for (unsigned int k = 0; k <= (i * 7) % 11; ++k) push_utf8(text, three[(37 * i + 101 * k) % three.size()]);
        if (plane2 && i % 3 == 1) push_utf8(text, four[(13 * i) % four.size()]);
    }
    return text;
}

// Text that switches between short ASCII words and runs of CJK characters,
// as message catalogues do, which the AVX2 step takes by windows of 32
// bytes: with one odd sequence put at every place of the first windows (a
// form without a code, a surrogate, an overlong form, a stray continuation
// byte, a lead without its continuation bytes (also where the next lead's
// form runs into a byte that ends the window), a plane-2 character with
// and without a code, a 2-byte form, a composition base with and without
// its mark, a NUL), and the text cut off at every length, in one call and
// in calls with little output room, so that the end of the input and of
// the output fall inside windows.
TEST(ReverseLockstep, OddSequencesInsideWindowsOfSwitchingText) {
    const Bytes text = switching_text(160, false);
    std::vector<Bytes> odd = {{0xEA, 0xB0, 0x80},       {0xED, 0xA0, 0x80}, {0xE0, 0x80, 0x80}, {0x80},
                              {0xE4, 0xB8},             {0xE4, 0x41},       {0xF0, 0xA0, 0x95, 0x87},
                              {0xF0, 0xAF, 0xBF, 0xBF}, {0xCE, 0xB1},       {0xC3, 0x8A, 0xCC, 0x84},
                              {0xC3, 0xAA},             {0x00},
                              // a form cut off by a lead whose own form
                              // runs into a byte no window takes
                              {0xE5, 0xAF, 0xE6, 0x99, 0xFF}, {0xE5, 0xE6, 0x99, 0xFF},
                              {0xE4, 0xB8, 0xE4, 0xB8, 0xFF}};
    unsigned int seed = 9000;
    for (const Bytes &o : odd) {
        for (std::size_t at = 0; at < 72; ++at) {
            Bytes input(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at));
            input.insert(input.end(), o.begin(), o.end());
            input.insert(input.end(), text.begin() + static_cast<std::ptrdiff_t>(at), text.end());
            for (bool one_shot : {false, true}) {
                lockstep_fast(input, RunShape{0, one_shot, 0, 0, {}}, seed++);
                lockstep_fast(input, RunShape{BEHAV_ILLEGAL_SUBSTITUTE | BEHAV_NONID_HEX, one_shot, 0, 0, {}}, seed++);
                lockstep_fast(input, RunShape{0, one_shot, 0, 40, {}}, seed++);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
    for (std::size_t length = 0; length <= text.size(); ++length) {
        const Bytes input(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
        lockstep_fast(input, RunShape{0, false, 0, 0, {}}, seed++);
        lockstep_fast(input, RunShape{0, false, 0, 50, {}}, seed++);
        lockstep_fast(input, RunShape{0, false, 70, 0, {}}, seed++);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// A window that meets ten 3-byte forms alone hands the run to the block
// path straight away: runs of every length from nine to twenty-four after
// switching text, with a form without a code, a plane-2 character, an
// ASCII letter or a cut-off form at every place of the run, and the
// output room ending inside the blocks.
TEST(ReverseLockstep, RunsWhereTheWindowsStopGoToTheBlockPath) {
    Bytes lead;
    for (unsigned int i = 0; lead.size() < 70; ++i) {
        lead.push_back(static_cast<unsigned char>('a' + i % 26));
        push_utf8(lead, 0x5000 + i);
    }
    const std::vector<Bytes> odd = {{}, {0xEA, 0xB0, 0x80}, {0xF0, 0xA0, 0x95, 0x87}, {'x'}, {0xE4, 0xB8}};
    unsigned int seed = 12000;
    for (std::size_t n = 9; n <= 24; ++n) {
        for (const Bytes &o : odd) {
            for (std::size_t at = 0; at <= n; at += o.empty() ? n + 1 : 1) {
                Bytes input = lead;
                for (std::size_t k = 0; k < n; ++k) {
                    if (k == at) input.insert(input.end(), o.begin(), o.end());
                    push_utf8(input, 0x6000 + 13 * static_cast<std::uint32_t>(k));
                }
                input.insert(input.end(), lead.begin(), lead.end());
                lockstep_fast(input, RunShape{0, false, 0, 0, {}}, seed++);
                lockstep_fast(input, RunShape{0, false, 0, 60, {}}, seed++);
                lockstep_fast(input, RunShape{0, true, 0, 0, {}}, seed++);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The edges of the AVX-512 step's 64-byte windows

// Inputs that put each kind of edge at every offset of the first two or
// three windows (a window starts where the one before it stopped, so the
// offsets also cover windows that start anywhere):
//   a run of 3-byte forms after n ASCII bytes, so that a form is cut by
//   the window's end at each of its three places;
//   an ASCII run of n bytes ending before a 3-byte form, a 4-byte form,
//   a 2-byte form and the end of the input;
//   a lead byte put in a continuation place, a continuation byte in a
//   lead place and a NUL in an ASCII place of switching text, at n;
//   4-byte forms (of plane 2 with a code and without, two and three in a
//   row, cut short, of planes 1 and 3 without a code) put into switching
//   text at n, and switching text with plane-2 characters in it.
std::vector<Bytes> window_edge_inputs() {
    std::vector<Bytes> inputs;
    const Bytes text = switching_text(220, false);
    const Bytes with_plane2 = switching_text(220, true);
    const std::vector<Bytes> plane2 = {{0xF0, 0xA0, 0x95, 0x87},
                                       {0xF0, 0xAF, 0xBF, 0xBF},
                                       {0xF0, 0xA0, 0x95, 0x87, 0xF0, 0xA0, 0x95, 0x87},
                                       {0xF0, 0xA0, 0x95, 0x87, 0xF0, 0xA0, 0x95, 0x87, 0xF0, 0xA0, 0x95, 0x87},
                                       {0xF0, 0xA0, 0x95},
                                       // cut short by a byte whose low bits
                                       // would complete a form with a code
                                       {0xF0, 0xA0, 0x95, 0x07},
                                       {0xF0, 0xA0, 0x95, 0xC7, 0x80},
                                       // without a code: in plane 1, where
                                       // the low bits of the code point are
                                       // those of a Cyrillic letter that has
                                       // one (also as a third in a row);
                                       // in plane 3, past the index
                                       {0xF0, 0x90, 0x90, 0x90},
                                       {0xF0, 0xA0, 0x95, 0x87, 0xF0, 0xA0, 0x95, 0x87, 0xF0, 0x90, 0x90, 0x90},
                                       {0xF0, 0xB0, 0x80, 0x80}};
    for (std::size_t n = 0; n <= 140; ++n) {
        Bytes run(n, 'q');
        for (unsigned int k = 0; k < 30; ++k) push_utf8(run, 0x6000 + 13 * k);
        run.insert(run.end(), 70, 'z');
        inputs.push_back(run);

        for (std::uint32_t next : {0x4E00u, 0x20547u, 0x00B0u}) {
            Bytes ascii(n, 'w');
            push_utf8(ascii, next);
            ascii.insert(ascii.end(), text.begin(), text.begin() + 80);
            inputs.push_back(ascii);
        }
        inputs.push_back(Bytes(n, 'e'));

        // In a continuation place: a lead (of each length), a byte that no
        // form has, ASCII; in a lead place: a continuation byte, the leads
        // of overlong forms and surrogates, a byte that no form has; in an
        // ASCII place: a NUL, a continuation byte, a lead.
        static const unsigned char kInContinuation[] = {0xE4, 0xC0, 0x7F, 0xC2, 0xF0, 0xFF};
        static const unsigned char kInLead[] = {0x80, 0xE0, 0xED, 0xF5, 0xC1};
        static const unsigned char kInAscii[] = {0x00, 0xBF, 0xE4};
        const unsigned char at = text[n];
        for (unsigned char b : (at & 0xC0) == 0x80 ? std::vector<unsigned char>(std::begin(kInContinuation),
                                                                                  std::end(kInContinuation))
                               : at >= 0xE0 ? std::vector<unsigned char>(std::begin(kInLead), std::end(kInLead))
                                            : std::vector<unsigned char>(std::begin(kInAscii), std::end(kInAscii))) {
            Bytes odd = text;
            odd[n] = b;
            inputs.push_back(odd);
        }
        // The text around a plane-2 form, also cut off inside the window.
        Bytes mixed = with_plane2;
        mixed[n] = (mixed[n] & 0xC0) == 0x80 ? 0xF0 : 0x00;
        inputs.push_back(mixed);

        for (const Bytes &p : plane2) {
            Bytes input(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
            input.insert(input.end(), p.begin(), p.end());
            input.insert(input.end(), text.begin() + static_cast<std::ptrdiff_t>(n), text.end());
            inputs.push_back(input);
        }
    }
    return inputs;
}

// One level's bulk step over the first length bytes (copied, so that a
// read beyond them is a read beyond the input) into room bytes, which
// guard bytes follow.
template <hkiconv::fast_path::Level kLevel>
StepRun run_step(const Bytes &input, std::size_t length, std::size_t room, bool nul_stops) {
    const Bytes in(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(length));
    return hkiconv_test::run_bulk_step(hkiconv::utf8_big5hk::Kernels::bulk<kLevel>, in, room, nul_stops, 96,
                                       "level " + std::to_string(static_cast<int>(kLevel)));
}

// Each vector level's bulk step, called by name where the processor has
// it (whatever HKICONV_ISA says), stops where the baseline step stops,
// with the same output, and no level writes beyond it: in one-shot mode
// (where a NUL stops it) and not, with the input cut at several lengths
// and the output room ending before, at and after a window's 64 bytes.
TEST(ReverseKernels, EachLevelStopsWhereTheBaselineStepStops) {
    namespace fp = hkiconv::fast_path;
    unsigned int compared = 0;
    for (const Bytes &input : window_edge_inputs()) {
        for (std::size_t length : {input.size(), input.size() - input.size() / 3, std::size_t{70}, std::size_t{67},
                                   std::size_t{66}}) {
            if (length > input.size()) continue;
            for (std::size_t room : {std::size_t{2} * length + 64, std::size_t{65}, std::size_t{64},
                                     std::size_t{63}, std::size_t{41}}) {
                for (bool nul_stops : {false, true}) {
                    SCOPED_TRACE("length=" + std::to_string(length) + " room=" + std::to_string(room) +
                                 " nul_stops=" + std::to_string(nul_stops));
                    const StepRun base = run_step<fp::Level::baseline>(input, length, room, nul_stops);
                    if (fp::kCpuHasAvx2) {
                        ASSERT_EQ(run_step<fp::Level::avx2>(input, length, room, nul_stops), base);
                    }
                    if (fp::kCpuHasAvx512) {
                        ASSERT_EQ(run_step<fp::Level::avx512>(input, length, room, nul_stops), base);
                    }
                    ++compared;
                }
            }
        }
    }
    EXPECT_GT(compared, 10000u);
}

// The same edges through the module's entry and each level's loop against
// the module's loop without the bulk step, in one call, in one-shot mode,
// with little output room and in pieces, and with flags that go on past
// illegal input (where a window that let a malformed form through would
// show).
TEST(ReverseLockstep, EdgesOfSixtyFourByteWindows) {
    unsigned int seed = 15000;
    for (const Bytes &input : window_edge_inputs()) {
        lockstep_fast(input, RunShape{0, false, 0, 0, {}}, seed++);
        lockstep_fast(input, RunShape{0, true, 0, 0, {}}, seed++);
        lockstep_fast(input, RunShape{BEHAV_ILLEGAL_SUBSTITUTE | BEHAV_NONID_HEX, false, 0, 0, {}}, seed++);
        lockstep_fast(input, RunShape{BEHAV_ILLEGAL_DROP | BEHAV_NONID_DROP, false, 0, 70, {}}, seed++);
        lockstep_fast(input, RunShape{0, false, 90, 0, {}}, seed++);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// Every code point of the table, in order, converts to its code through
// the entry point and through each level's loop, in one call and in calls
// cut at every few bytes with little output room.
TEST(ReverseLoop, WholeTableConvertsToTheTablesCodes) {
    Bytes input, want;
    for (const code_pair &p : reverse_pairs()) {
        push_utf8(input, p.key);
        want.push_back(static_cast<unsigned char>(p.value >> 8));
        want.push_back(static_cast<unsigned char>(p.value));
    }
    for (const Loop &loop : {Loop(module_entry), kWidest, kAvx2, kBaseline}) {
        conv_state *st = open_state(0);
        Bytes out(want.size() + 16);
        const unsigned char *in = input.data();
        auto inleft = static_cast<unsigned int>(input.size());
        unsigned char *op = out.data();
        auto outleft = static_cast<unsigned int>(out.size());
        EXPECT_EQ(loop(st, &in, &inleft, &op, &outleft), 0u);
        EXPECT_EQ(inleft, 0u);
        out.resize(static_cast<std::size_t>(op - out.data()));
        EXPECT_TRUE(out == want);
        _icv_close(st);
    }
    lockstep_fast(input, RunShape{0, false, 0, 0, {}}, 1);
    lockstep_fast(input, RunShape{0, false, 37, 11, {}}, 2);
}

}  // namespace

// Short stream calls (the module's own short road): one call of every
// length from 1 to 64 from every start of text of ASCII, 3-byte and 4-byte
// forms, with ample output room and with room that ends inside the
// characters, through the module's entry against the module's loop
// without the bulk step. Starts inside a form and the cuts at each call's
// end give the malformed and cut forms; the texts add a lead byte where a
// continuation byte belongs, a character without a code, a NUL and a
// 2-byte form.
TEST(ReverseShortCalls, EveryLengthFromEveryStartAgreesWithTheModuleLoop) {
    const auto text = [](std::initializer_list<std::uint32_t> cps) {
        Bytes s;
        for (const std::uint32_t cp : cps) push_utf8(s, cp);
        return s;
    };
    std::vector<Bytes> inputs = {
        text({'a', 0x4E2D, 0x6587, 0x20547, 'b', 'c', 0x5B57, 0x20547, 0x20547, 0x4E2D, 'd', 0x6587, 0x5B57,
              0x4E2D, 'e', 'f', 'g', 0x20547, 0x6587, 0x5B57, 'h', 0x4E2D, 0x6587, 0x5B57, 0x4E2D, 0x20547}),
        text({0x4E2D, 0x6587, 0x5B57, 0x4E2D, 0x6587, 0x5B57, 0x4E2D, 0x6587, 0x5B57, 0x4E2D, 0x6587, 0x5B57,
              0x4E2D, 0x6587, 0x5B57, 0x4E2D, 0x6587, 0x5B57, 0x4E2D, 0x6587, 0x5B57, 0x4E2D, 0x6587}),
        text({'x', 0x4E2D, 0, 0x6587, 'y', 0xAC00, 0x5B57, 0x00B0, 0x4E2D, 0x20547, 0x00CA, 0x0304, 'z', 0x6587}),
    };
    // A lead byte where a continuation byte belongs, then text again.
    Bytes bad = text({'a', 0x4E2D});
    bad.insert(bad.end(), {0xE4, 0xE4, 0xB8, 0xAD, 0xF0, 0xA0, 0xE4, 0xB8, 0xAD, 0xF0, 0xA0, 0x95});
    const Bytes tail = text({0x6587, 'b', 0x20547, 0x5B57});
    bad.insert(bad.end(), tail.begin(), tail.end());
    inputs.push_back(bad);

    std::size_t compared = 0;
    for (const Bytes &input : inputs) {
        for (std::size_t start = 0; start < input.size(); ++start) {
            for (std::size_t length = 1; length <= 64 && start + length <= input.size(); ++length) {
                for (const std::size_t room : {std::size_t{200}, std::size_t{0}, std::size_t{1}, std::size_t{2},
                                               std::size_t{3}, std::size_t{5}, std::size_t{8}, std::size_t{13}}) {
                    Side a, b;
                    a.loop = module_entry;
                    b.loop = hkiconv::utf8_big5hk_convert_generic;
                    a.st = open_state(0);
                    b.st = open_state(0);
                    a.out.assign(256, 0x5A);
                    b.out = a.out;
                    a.in_pos = b.in_pos = start;
                    const CallResult ra = call(a, input, length, room);
                    const CallResult rb = call(b, input, length, room);
                    _icv_close(a.st);
                    _icv_close(b.st);
                    ASSERT_EQ(ra, rb) << "start " << start << " length " << length << " room " << room;
                    ASSERT_TRUE(a.out == b.out) << "start " << start << " length " << length << " room " << room;
                    ++compared;
                }
            }
        }
    }
    EXPECT_GT(compared, 40000u);
}

// The pairing's own loop against the generic one. Both run on states opened
// the same way and get the same calls (the same input pieces and output
// room); after every call the return value, errno, the state's _errno and
// count, both positions and the whole output buffer (also beyond the
// returned position) must be the same. The dense index is checked against
// the exported table on every cell.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_fast.h"
#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_index.h"
#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_kernels.h"
#include "generic_iconv/generic_iconv.h"
#include "hkiconv/icv_module.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::array<unsigned int, 4> kComposed = {0x8862, 0x8864, 0x88A3, 0x88A5};

bool is_trail(unsigned int b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE); }

// ---------------------------------------------------------------------------
// The dense index

TEST(DenseIndex, EveryCellAgreesWithTheExportedTable) {
    std::vector<std::uint32_t> table_value(0x10000, 0);
    for (const code_pair &p : big5hk2008_unicode_tab) table_value[p.key] = p.value;

    int filled = 0;
    for (unsigned int lead = 0x87; lead <= 0xFE; ++lead) {
        for (unsigned int trail = 0; trail < 256; ++trail) {
            if (!is_trail(trail)) continue;
            const unsigned int code = lead * 256 + trail;
            const std::uint32_t cell = hkiconv::big5hk_utf8_cell(static_cast<unsigned char>(lead),
                                                                 static_cast<unsigned char>(trail));
            const bool composed =
                std::find(kComposed.begin(), kComposed.end(), code) != kComposed.end();
            if (table_value[code] == 0 || composed) {
                EXPECT_EQ(cell, 0u) << std::hex << code;
                continue;
            }
            ++filled;
            const std::string want = hktest::utf8(table_value[code]);
            ASSERT_NE(cell, 0u) << std::hex << code;
            ASSERT_EQ(hkiconv::big5hk_utf8_cell_length(cell), want.size()) << std::hex << code;
            // The store writes the form and not one byte beyond it.
            unsigned char buf[8];
            std::memset(buf, 0xEE, sizeof buf);
            const unsigned int len = hkiconv::big5hk_utf8_store(buf, cell);
            ASSERT_EQ(len, want.size());
            const std::string got(reinterpret_cast<const char *>(buf), len);
            EXPECT_EQ(hktest::hex(got), hktest::hex(want)) << std::hex << code;
            EXPECT_TRUE(std::all_of(buf + len, buf + sizeof buf, [](unsigned char c) { return c == 0xEE; }))
                << std::hex << code;
        }
    }
    EXPECT_EQ(filled, static_cast<int>(std::size(big5hk2008_unicode_tab)) - 4);
}

TEST(DenseIndex, PairsOutsideTheIndexHaveNoCell) {
    for (unsigned int lead = 0; lead < 256; ++lead) {
        for (unsigned int trail = 0; trail < 256; ++trail) {
            if (lead >= 0x87 && lead <= 0xFE && is_trail(trail)) continue;
            ASSERT_EQ(hkiconv::big5hk_utf8_cell(static_cast<unsigned char>(lead),
                                                static_cast<unsigned char>(trail)),
                      0u)
                << std::hex << lead << " " << trail;
        }
    }
}

// ---------------------------------------------------------------------------
// Which calls take the pairing's loop

conv_state *open_state(int flags) {
    void *h = _icv_open_attr(flags, nullptr);
    EXPECT_NE(h, ICV_NO_HANDLE);
    return static_cast<conv_state *>(h);
}

struct StateChange {
    const char *name;
    std::function<void(conv_state *)> apply;
};

TEST(PlainState, OnlyTheModulesOwnStateIsPlain) {
    conv_state *fresh = open_state(0);
    EXPECT_TRUE(hkiconv::big5hk_utf8_plain_state(fresh));
    _icv_close(fresh);
    for (int flags : {BEHAV_ILLEGAL_DROP, BEHAV_ILLEGAL_SUBSTITUTE, BEHAV_ILLEGAL_HEX,
                      BEHAV_NUL_CONTINUE, BEHAV_NONID_DROP | BEHAV_NONID_HEX | BEHAV_NONID_TRANSLIT}) {
        conv_state *st = open_state(flags);
        EXPECT_TRUE(hkiconv::big5hk_utf8_plain_state(st)) << flags;
        _icv_close(st);
    }

    static const comp_entry other_tab[4] = {};
    const StateChange changes[] = {
        {"source is UTF-8", [](conv_state *st) { st->from_enc = &utf8_desc; }},
        {"target is BIG5-HKSCS", [](conv_state *st) { st->to_enc = &big5hk2008_desc; }},
        {"wide source", [](conv_state *st) { st->from_wchar = 1; }},
        {"wide target", [](conv_state *st) { st->to_wchar = 1; }},
        {"compose on read", [](conv_state *st) { st->comp_mode = 0; }},
        {"no composition", [](conv_state *st) { st->comp_mode = 2; }},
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
        EXPECT_FALSE(hkiconv::big5hk_utf8_plain_state(st)) << c.name;
        st->hex_buf_len = 0;
        st->comp_buf_len = 0;
        _icv_close(st);
    }
}

// The fast loop and the short road skip the source's state operations,
// which holds only while the plain state's source has none.
TEST(PlainState, SourceKeepsStateAsTheFastPathAssumes) {
    conv_state *st = open_state(0);
    ASSERT_TRUE(hkiconv::big5hk_utf8_plain_state(st));
    const bool keeps_state = st->from_enc->save_state != nullptr || st->from_enc->restore_state != nullptr;
    EXPECT_EQ(keeps_state, hkiconv::big5hk_utf8::Kernels::kSourceKeepsState);
    _icv_close(st);
}

// ---------------------------------------------------------------------------
// Lockstep comparison

// What one call left behind, on one side.
struct CallResult {
    unsigned int result;
    int error;
    int state_errno;
    unsigned int non_id_count;
    std::size_t consumed;
    std::size_t produced;
    bool operator==(const CallResult &) const = default;
};

std::ostream &operator<<(std::ostream &os, const CallResult &r) {
    return os << "{result=" << static_cast<int>(r.result) << " errno=" << r.error
              << " _errno=" << r.state_errno << " count=" << r.non_id_count
              << " consumed=" << r.consumed << " produced=" << r.produced << "}";
}

using Loop = std::function<unsigned int(conv_state *, const unsigned char **, unsigned int *,
                                        unsigned char **, unsigned int *)>;

unsigned int specialised(conv_state *st, const unsigned char **in, unsigned int *inleft,
                         unsigned char **out, unsigned int *outleft) {
    return hkiconv::big5hk_utf8_convert(st, in, inleft, out, outleft);
}
unsigned int avx2(conv_state *st, const unsigned char **in, unsigned int *inleft,
                  unsigned char **out, unsigned int *outleft) {
    return hkiconv::big5hk_utf8_convert_avx2(st, in, inleft, out, outleft);
}
unsigned int portable(conv_state *st, const unsigned char **in, unsigned int *inleft,
                      unsigned char **out, unsigned int *outleft) {
    return hkiconv::big5hk_utf8_convert_portable(st, in, inleft, out, outleft);
}
unsigned int generic(conv_state *st, const unsigned char **in, unsigned int *inleft,
                     unsigned char **out, unsigned int *outleft) {
    return hkiconv::generic_iconv_convert(st, in, inleft, out, outleft);
}
// The module's and the engine's entry points, as a host calls them.
unsigned int module_entry(conv_state *st, const unsigned char **in, unsigned int *inleft,
                          unsigned char **out, unsigned int *outleft) noexcept {
    auto **cin = reinterpret_cast<const char **>(in);
    auto **cout = reinterpret_cast<char **>(out);
    return _icv_iconv(st, cin, inleft, cout, outleft);
}
unsigned int engine_entry(conv_state *st, const unsigned char **in, unsigned int *inleft,
                          unsigned char **out, unsigned int *outleft) {
    auto **cin = reinterpret_cast<const char **>(in);
    auto **cout = reinterpret_cast<char **>(out);
    return _generic_iconv(st, cin, inleft, cout, outleft);
}

// How the compared calls ended, over a whole test: a comparison that never
// met a condition would prove little.
struct Tally {
    int success = 0, e2big = 0, eilseq = 0, einval = 0;
    void add(const CallResult &r) {
        if (r.result != ICV_ERROR) ++success;
        else if (r.error == E2BIG) ++e2big;
        else if (r.error == EILSEQ) ++eilseq;
        else if (r.error == EINVAL) ++einval;
    }
    void expect_each_at_least(int n) const {
        EXPECT_GE(success, n);
        EXPECT_GE(e2big, n);
        EXPECT_GE(eilseq, n);
        EXPECT_GE(einval, n);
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
    unsigned int inleft = static_cast<unsigned int>(piece);
    unsigned char *op = s.out.data() + s.out_pos;
    unsigned int outleft = static_cast<unsigned int>(room);
    errno = EDOM;  // the loop must set errno itself, to 0 on success
    CallResult r{};
    r.result = s.loop(s.st, &in, &inleft, &op, &outleft);
    r.error = errno;
    r.state_errno = s.st->_errno;
    r.non_id_count = s.st->non_id_count;
    r.consumed = static_cast<std::size_t>(in - (input.data() + s.in_pos));
    r.produced = static_cast<std::size_t>(op - (s.out.data() + s.out_pos));
    // The counts must agree with the positions.
    EXPECT_EQ(r.consumed, piece - inleft);
    EXPECT_EQ(r.produced, room - outleft);
    s.in_pos += r.consumed;
    s.out_pos += r.produced;
    return r;
}

// How one lockstep run goes: the states' flags, and how the calls are cut.
struct RunShape {
    int flags = 0;
    bool one_shot = false;
    std::size_t max_piece = 0;  // 0: the whole rest of the input in each call
    std::size_t max_room = 0;   // 0: always ample room
    // Flags to switch to between calls at random (empty: keep them).
    std::vector<int> flag_changes;
    // Every piece max_piece bytes (the last one what is left), not 1 to
    // max_piece.
    bool exact_pieces = false;
};

std::string describe(const RunShape &shape, unsigned int seed) {
    return "flags=" + std::to_string(shape.flags) + " one_shot=" + std::to_string(shape.one_shot) +
           " max_piece=" + std::to_string(shape.max_piece) +
           " max_room=" + std::to_string(shape.max_room) + " seed=" + std::to_string(seed);
}

// Runs the same calls on both sides until the input is used up (or a call
// limit is reached) and compares after each call. A caller that meets
// EILSEQ steps over one byte, as a host would that skips bad input.
void lockstep(const Loop &a_loop, const Loop &b_loop, const Bytes &input, const RunShape &shape,
              unsigned int seed) {
    SCOPED_TRACE(describe(shape, seed));
    std::mt19937 rng(seed);
    Side a, b;
    a.loop = a_loop;
    b.loop = b_loop;
    a.st = open_state(shape.flags);
    b.st = open_state(shape.flags);
    a.st->via_iconvstr = b.st->via_iconvstr = shape.one_shot ? 1 : 0;
    const std::size_t capacity = input.size() * 8 + 64;
    a.out.resize(capacity);
    for (std::size_t i = 0; i < capacity; ++i) a.out[i] = static_cast<unsigned char>(i * 37 + 11);
    b.out = a.out;

    for (int calls = 0; calls < 4000 && a.in_pos < input.size(); ++calls) {
        const std::size_t rest = input.size() - a.in_pos;
        std::size_t piece = rest;
        if (shape.max_piece != 0)
            piece = std::min(rest, shape.exact_pieces ? shape.max_piece
                                                      : std::uniform_int_distribution<std::size_t>(1, shape.max_piece)(rng));
        std::size_t room = capacity - a.out_pos;
        if (shape.max_room != 0)
            room = std::min(room, std::uniform_int_distribution<std::size_t>(0, shape.max_room)(rng));
        if (!shape.flag_changes.empty() && rng() % 4 == 0) {
            const int f = shape.flag_changes[rng() % shape.flag_changes.size()];
            a.st->behavior = b.st->behavior = f;
        }

        const CallResult ra = call(a, input, piece, room);
        const CallResult rb = call(b, input, piece, room);
        ASSERT_EQ(ra, rb) << "call " << calls << " at input byte " << a.in_pos - ra.consumed;
        g_tally.add(ra);
        ASSERT_EQ(a.st->hex_buf_len, b.st->hex_buf_len);
        ASSERT_TRUE(a.out == b.out) << "output buffers differ after call " << calls;

        if (ra.result == ICV_ERROR && ra.error == EILSEQ) {
            a.in_pos += 1;
            b.in_pos += 1;
        } else if (ra.result == ICV_ERROR && ra.error == EINVAL && piece == rest) {
            break;  // the input ends inside a character
        } else if (shape.one_shot && ra.result != ICV_ERROR && ra.consumed < piece &&
                   input[a.in_pos] == 0) {
            break;  // a NUL ends a one-shot string
        }
    }
    _icv_close(a.st);
    _icv_close(b.st);
}

// Every road that a call in the module's plain state may take, against
// the generic loop: the module's entry point as a host calls it (where
// short calls take a road of their own), and each build of the pairing's
// loop.
void lockstep_fast(const Bytes &input, const RunShape &shape, unsigned int seed) {
    for (const Loop &loop : {Loop(module_entry), Loop(specialised), Loop(avx2), Loop(portable)})
        lockstep(loop, generic, input, shape, seed);
}

// Random BIG5-HKSCS text: ASCII runs of every length, ordinary, HKSCS,
// plane-2 and composed characters, and every kind of bad input.
class InputMaker {
public:
    explicit InputMaker(unsigned int seed) : rng_(seed) {
        for (const code_pair &p : big5hk2008_unicode_tab) keys_.push_back(p.key);
        std::vector<bool> mapped(0x10000, false);
        for (unsigned int k : keys_) mapped[k] = true;
        for (unsigned int lead = 0x81; lead <= 0xFE; ++lead)
            for (unsigned int trail = 0; trail < 256; ++trail)
                if (is_trail(trail) && !mapped[lead * 256 + trail]) unmapped_.push_back(lead * 256 + trail);
    }

    Bytes make(std::size_t length) {
        Bytes s;
        while (s.size() < length) {
            const unsigned int kind = pick(100);
            if (kind < 30) {
                // ASCII run, long enough now and then to cross whole blocks
                const std::size_t n = pick(8) == 0 ? pick(200) : pick(12) + 1;
                for (std::size_t i = 0; i < n; ++i) {
                    const unsigned int r = pick(100);
                    s.push_back(static_cast<unsigned char>(r < 2 ? 0 : r < 6 ? '\n' : 0x20 + pick(95)));
                }
            } else if (kind < 75) {
                push_pair(s, keys_[pick(static_cast<unsigned int>(keys_.size()))]);
            } else if (kind < 78) {
                push_pair(s, kComposed[pick(4)]);
            } else if (kind < 83) {
                push_pair(s, unmapped_[pick(static_cast<unsigned int>(unmapped_.size()))]);
            } else if (kind < 89) {
                // lead byte and a byte that is no trail byte
                static const unsigned char bad[] = {0x00, 0x0A, 0x20, 0x30, 0x3F, 0x7F, 0x80, 0xA0, 0xFF};
                s.push_back(static_cast<unsigned char>(0x81 + pick(0x7E)));
                s.push_back(bad[pick(sizeof bad)]);
            } else if (kind < 93) {
                s.push_back(pick(2) ? 0x80 : 0xFF);
            } else if (kind < 95) {
                s.push_back(0);
            } else {
                // runs of the characters that need most room: plane 2
                for (unsigned int i = 0, n = pick(6) + 1; i < n; ++i)
                    push_pair(s, plane2_key());
            }
        }
        if (pick(3) == 0) s.push_back(static_cast<unsigned char>(0x81 + pick(0x7E)));  // cut off
        return s;
    }

private:
    unsigned int pick(unsigned int n) { return std::uniform_int_distribution<unsigned int>(0, n - 1)(rng_); }
    static void push_pair(Bytes &s, unsigned int code) {
        s.push_back(static_cast<unsigned char>(code >> 8));
        s.push_back(static_cast<unsigned char>(code & 0xFF));
    }
    unsigned int plane2_key() {
        for (;;) {
            const code_pair &p = big5hk2008_unicode_tab[pick(static_cast<unsigned int>(keys_.size()))];
            if (p.value >= 0x20000) return p.key;
        }
    }

    std::mt19937 rng_;
    std::vector<unsigned int> keys_;
    std::vector<unsigned int> unmapped_;
};

const int kIllegalFlagSets[] = {
    0,
    BEHAV_ILLEGAL_DROP,
    BEHAV_ILLEGAL_SUBSTITUTE,
    BEHAV_ILLEGAL_HEX,
    BEHAV_ILLEGAL_DROP | BEHAV_ILLEGAL_SUBSTITUTE,
    BEHAV_ILLEGAL_SUBSTITUTE | BEHAV_ILLEGAL_HEX,
    BEHAV_NONID_DROP | BEHAV_NONID_HEX | BEHAV_NONID_TRANSLIT,
};
const int kOneShotFlagSets[] = {
    0,
    BEHAV_NUL_CONTINUE,
    BEHAV_ILLEGAL_SUBSTITUTE,
    BEHAV_NUL_CONTINUE | BEHAV_ILLEGAL_SUBSTITUTE,
    BEHAV_ILLEGAL_HEX | BEHAV_NUL_CONTINUE,
    BEHAV_ILLEGAL_DROP,
};

struct Cut {
    std::size_t max_piece;
    std::size_t max_room;
};
const Cut kCuts[] = {{0, 0}, {0, 7}, {16, 0}, {3, 5}, {40, 24}, {300, 70}, {1, 4}};

std::vector<RunShape> all_shapes() {
    std::vector<RunShape> shapes;
    for (const Cut &c : kCuts) {
        for (int f : kIllegalFlagSets) shapes.push_back({f, false, c.max_piece, c.max_room, {}});
        for (int f : kOneShotFlagSets) shapes.push_back({f, true, c.max_piece, c.max_room, {}});
    }
    return shapes;
}

TEST(Lockstep, SpecialisedLoopEqualsGenericLoop) {
    g_tally = {};
    InputMaker maker(20261220);
    unsigned int seed = 1;
    for (const RunShape &shape : all_shapes()) {
        for (int round = 0; round < 3; ++round) {
            const Bytes input = maker.make(round == 0 ? 64 : 900);
            lockstep_fast(input, shape, seed++);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    g_tally.expect_each_at_least(50);
}

// Through the entry points, with the flags switched between calls, so that
// calls move between the two loops (escape restoration takes the generic
// one, and so does a call that finds a candidate held back).
TEST(Lockstep, ModuleEntryEqualsEngineEntryWhileFlagsChange) {
    g_tally = {};
    InputMaker maker(7);
    const std::vector<int> changes = {0,
                                      BEHAV_ILLEGAL_UNHEX,
                                      BEHAV_NONID_UNHEX | BEHAV_ILLEGAL_HEX,
                                      BEHAV_ILLEGAL_SUBSTITUTE,
                                      BEHAV_ILLEGAL_HEX,
                                      BEHAV_ILLEGAL_DROP | BEHAV_ILLEGAL_UNHEX};
    unsigned int seed = 100;
    for (const Cut &c : kCuts) {
        for (bool one_shot : {false, true}) {
            for (int round = 0; round < 4; ++round) {
                Bytes input = maker.make(600);
                // Escapes and their beginnings, for the restoration scan.
                for (const char *esc : {"IL--A4", "IL--4", "NI--", "IL-", "IL--A440", "IL"}) {
                    const std::size_t at = (seed * 131u) % input.size();
                    input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), esc, esc + std::strlen(esc));
                }
                RunShape shape{0, one_shot, c.max_piece, c.max_room, changes};
                lockstep(module_entry, engine_entry, input, shape, seed++);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
    g_tally.expect_each_at_least(20);
}

// ASCII runs of every length around the block sizes, between double-byte
// characters, with a NUL at every place, and output room exact or one byte
// short: the edges of the bulk copy.
TEST(Lockstep, AsciiRunsAroundBlockEdges) {
    unsigned int seed = 5000;
    for (std::size_t n = 0; n <= 140; ++n) {
        Bytes base = {0xA4, 0x40};  // U+4E00
        for (std::size_t i = 0; i < n; ++i) base.push_back(static_cast<unsigned char>('a' + i % 26));
        base.insert(base.end(), {0x87, 0x45, 0x41});  // plane 2, then 'A'
        std::vector<Bytes> inputs = {base};
        if (n > 0) {
            for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
                Bytes with_nul = base;
                with_nul[2 + at] = 0;
                inputs.push_back(with_nul);
            }
        }
        for (const Bytes &input : inputs) {
            for (bool one_shot : {false, true}) {
                for (int f : {0, BEHAV_NUL_CONTINUE}) {
                    RunShape whole{f, one_shot, 0, 0, {}};
                    lockstep_fast(input, whole, seed++);
                    RunShape tight{f, one_shot, 0, n + 3, {}};
                    lockstep_fast(input, tight, seed++);
                    if (::testing::Test::HasFatalFailure()) return;
                }
            }
        }
    }
}

// The codes of the table with a single code point, by the length of its
// UTF-8 form.
std::array<std::vector<unsigned int>, 5> codes_by_form_length() {
    std::array<std::vector<unsigned int>, 5> by_length;
    for (const code_pair &p : big5hk2008_unicode_tab) {
        if (std::find(kComposed.begin(), kComposed.end(), p.key) != kComposed.end()) continue;
        by_length[hktest::utf8(p.value).size()].push_back(p.key);
    }
    return by_length;
}

// Long runs of double-byte characters whose UTF-8 forms have 2, 3 and 4
// bytes in every order, cut now and then by ASCII, an unmapped pair, a
// composed character or the end of the input: the runs that the loop
// converts eight characters at a time.
TEST(Lockstep, DoubleByteRunsOfEveryFormLength) {
    const std::array<std::vector<unsigned int>, 5> by_length = codes_by_form_length();
    ASSERT_FALSE(by_length[2].empty());
    ASSERT_FALSE(by_length[4].empty());
    std::mt19937 rng(99);
    unsigned int seed = 9000;
    for (int round = 0; round < 60; ++round) {
        Bytes input;
        const unsigned int mix = rng() % 4;  // how often forms other than 3 bytes come
        while (input.size() < 700) {
            const unsigned int r = rng() % 100;
            unsigned int code;
            if (r < 1) {
                code = 0xA3E1;  // unmapped
            } else if (r < 2) {
                code = kComposed[rng() % 4];
            } else if (r < 4) {
                input.push_back(static_cast<unsigned char>('0' + rng() % 10));
                continue;
            } else {
                const unsigned int len = (rng() % 8 < mix) ? (rng() % 2 ? 2 : 4) : 3;
                code = by_length[len][rng() % by_length[len].size()];
            }
            input.push_back(static_cast<unsigned char>(code >> 8));
            input.push_back(static_cast<unsigned char>(code & 0xFF));
        }
        if (round % 3 == 0) input.pop_back();  // cut inside the last character
        for (const Cut &c : {Cut{0, 0}, Cut{0, 37}, Cut{53, 0}, Cut{200, 90}}) {
            for (int f : {0, BEHAV_ILLEGAL_SUBSTITUTE}) {
                const RunShape shape{f, round % 2 == 1, c.max_piece, c.max_room, {}};
                lockstep_fast(input, shape, seed++);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

// Runs of pairs with forms of every length between ASCII words of every
// length up to past a block, a NUL now and then inside a word and, rarely,
// a pair without a cell: text where the widest block path goes on through
// the words, so that where a block ends, where a word ends and where the
// input is cut meet in every way.
TEST(Lockstep, AsciiWordsBetweenRunsOfPairs) {
    const std::array<std::vector<unsigned int>, 5> by_length = codes_by_form_length();
    std::mt19937 rng(2026);
    unsigned int seed = 12000;
    for (int round = 0; round < 40; ++round) {
        Bytes input;
        while (input.size() < 900) {
            const unsigned int pairs = rng() % 40;
            for (unsigned int i = 0; i < pairs; ++i) {
                unsigned int code;
                if (rng() % 200 == 0) {
                    code = rng() % 2 ? 0xA3E1 : kComposed[rng() % 4];  // unmapped, composed
                } else {
                    const unsigned int len = 2 + rng() % 3;
                    code = by_length[len][rng() % by_length[len].size()];
                }
                input.push_back(static_cast<unsigned char>(code >> 8));
                input.push_back(static_cast<unsigned char>(code & 0xFF));
            }
            const unsigned int word = rng() % 20;
            for (unsigned int i = 0; i < word; ++i)
                input.push_back(rng() % 40 == 0 ? 0 : static_cast<unsigned char>('a' + rng() % 26));
        }
        for (const Cut &c : {Cut{0, 0}, Cut{0, 45}, Cut{61, 0}, Cut{100, 130}}) {
            for (bool one_shot : {false, true}) {
                const RunShape shape{one_shot ? BEHAV_NUL_CONTINUE * static_cast<int>(round % 2) : 0,
                                     one_shot, c.max_piece, c.max_room, {}};
                lockstep_fast(input, shape, seed++);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

// Calls of every length that takes the short road (12 to 63 bytes), each
// the whole of a piece, of text where pairs start at even and at odd
// places of a window: an ASCII byte before a pair with a 4-byte form (the
// most output a window's two-byte slot makes), forms of every length, runs
// of plane-2 characters that fill a window's output, and now and then a
// NUL, a pair without a cell, a bad trail, a lone 0x80 or 0xFF, or a lead
// that the call's end cuts; with ample room and with room around what a
// window needs, so that the road's hand-over to the exact step near the
// end of the output meets every layout. The bytes beyond each call's output
// are compared too (lockstep compares whole buffers).
TEST(Lockstep, ShortCallsOfEveryLength) {
    const std::array<std::vector<unsigned int>, 5> by_length = codes_by_form_length();
    std::mt19937 rng(1612);
    unsigned int seed = 15000;
    const auto push_code = [](Bytes &s, unsigned int code) {
        s.push_back(static_cast<unsigned char>(code >> 8));
        s.push_back(static_cast<unsigned char>(code & 0xFF));
    };
    using hkiconv::big5hk_utf8::Kernels;
    for (std::size_t length = Kernels::kShortCallMin; length < Kernels::kShortCallEnd; ++length) {
        for (int round = 0; round < 6; ++round) {
            Bytes input;
            while (input.size() < 4 * length) {
                const unsigned int r = rng() % 100;
                if (r < 22) {
                    input.push_back(static_cast<unsigned char>('a' + rng() % 26));
                } else if (r < 30) {
                    input.push_back(static_cast<unsigned char>('0' + rng() % 10));
                    push_code(input, by_length[4][rng() % by_length[4].size()]);
                } else if (r < 70) {
                    const unsigned int len = 2 + rng() % 3;
                    push_code(input, by_length[len][rng() % by_length[len].size()]);
                } else if (r < 85) {
                    for (unsigned int i = 0, n = 1 + rng() % 8; i < n; ++i)
                        push_code(input, by_length[4][rng() % by_length[4].size()]);
                } else if (r < 88 && round % 2 == 1) {
                    input.push_back(0);
                } else if (r < 90 && round % 3 == 2) {
                    static const unsigned int stops[] = {0xA3E1, 0x8862, 0x88A5, 0xA40A, 0xFE20};
                    push_code(input, stops[rng() % std::size(stops)]);
                } else if (r < 91 && round % 3 == 2) {
                    input.push_back(rng() % 2 ? 0x80 : 0xFF);
                } else {
                    push_code(input, by_length[3][rng() % by_length[3].size()]);
                }
            }
            if (round % 2 == 0) input.push_back(0xA4);  // the last call ends with a cut lead
            for (std::size_t room : {std::size_t{0}, std::size_t{50}, std::size_t{2 * length}}) {
                for (bool one_shot : {false, true}) {
                    const RunShape shape{
                        one_shot && round % 4 == 1 ? BEHAV_NUL_CONTINUE : 0, one_shot, length, room, {}, true};
                    lockstep_fast(input, shape, seed++);
                    if (::testing::Test::HasFatalFailure()) return;
                }
            }
        }
    }
}

// Runs of pairs with 3-byte forms of every length around the one the AVX2
// step asks for before it tries its blocks (sixteen pairs ahead), each
// ended by something the blocks leave to the scalar step (ASCII, a 2- or
// 4-byte form, a pair without a cell) and followed by more 3-byte forms,
// with output room that runs out inside the run: where a try starts, where
// the blocks stop and where the scalar step takes the rest of the run.
TEST(Lockstep, RunsOfThreeByteFormsAroundTheBlockTry) {
    const std::array<std::vector<unsigned int>, 5> by_length = codes_by_form_length();
    const std::vector<unsigned int> &three = by_length[3];
    const std::vector<Bytes> ends = {
        {'a', 'b', ' '},
        {static_cast<unsigned char>(by_length[2][0] >> 8), static_cast<unsigned char>(by_length[2][0])},
        {static_cast<unsigned char>(by_length[4][0] >> 8), static_cast<unsigned char>(by_length[4][0])},
        {0xA3, 0xE1},  // no cell
    };
    unsigned int seed = 15000;
    for (std::size_t n = 0; n <= 40; ++n) {
        for (const Bytes &end : ends) {
            Bytes input = {'x'};
            for (std::size_t i = 0; i < n; ++i) {
                const unsigned int code = three[(i * 37) % three.size()];
                input.push_back(static_cast<unsigned char>(code >> 8));
                input.push_back(static_cast<unsigned char>(code & 0xFF));
            }
            input.insert(input.end(), end.begin(), end.end());
            for (std::size_t i = 0; i < 24; ++i) {
                const unsigned int code = three[(i * 53 + n) % three.size()];
                input.push_back(static_cast<unsigned char>(code >> 8));
                input.push_back(static_cast<unsigned char>(code & 0xFF));
            }
            input.push_back('.');
            for (const Cut &c : {Cut{0, 0}, Cut{0, 3 * n + 1}, Cut{0, 3 * n + 3}, Cut{70, 50}}) {
                const RunShape shape{0, false, c.max_piece, c.max_room, {}};
                lockstep_fast(input, shape, seed++);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

// Runs of common ideographs (3-byte forms, the rows that the widest block
// path takes sixteen at a time by fixed shuffles) of lengths around the
// block sizes, with one character of another kind at places inside and at
// the edges of a block: a 2-byte form in those rows, a 4-byte form, a pair
// without a cell in those rows, a composed character, ASCII and a NUL. The
// input is cut, and the output room ends, inside and at the edges of the
// blocks.
TEST(Lockstep, IdeographBlocksWithAnIntruder) {
    const unsigned int ideographs[] = {0xA440, 0xB0A1, 0xC4FE, 0xC940, 0xF9D5, 0xA1A1, 0xE5E5, 0xD3A4};
    struct Intruder {
        const char *name;
        Bytes bytes;
    };
    const Intruder intruders[] = {
        {"none", {}},
        {"2-byte form in a row of ideographs", {0xA1, 0xB1}},
        {"Cyrillic capital", {0xC7, 0xF3}},
        {"plane 2", {0x87, 0x45}},
        {"bad trail in a row of ideographs", {0xA4, 0x7F}},
        {"unmapped in a row of ideographs", {0xC6, 0xCF}},
        {"composed", {0x88, 0x62}},
        {"ASCII", {'x'}},
        {"NUL", {0}},
    };
    unsigned int seed = 15000;
    for (const std::size_t n : {15u, 16u, 17u, 31u, 32u, 33u, 48u, 49u, 64u, 97u}) {
        for (const Intruder &intruder : intruders) {
            for (const std::size_t at : {std::size_t{0}, std::size_t{7}, std::size_t{15}, std::size_t{16},
                                         std::size_t{31}, n - 1}) {
                if (at >= n || (intruder.bytes.empty() && at != 0)) continue;
                SCOPED_TRACE(std::string(intruder.name) + " after " + std::to_string(at) + " of " +
                             std::to_string(n));
                Bytes input;
                for (std::size_t i = 0; i < n; ++i) {
                    if (i == at) input.insert(input.end(), intruder.bytes.begin(), intruder.bytes.end());
                    const unsigned int code = ideographs[(i * 5 + n) % std::size(ideographs)];
                    input.push_back(static_cast<unsigned char>(code >> 8));
                    input.push_back(static_cast<unsigned char>(code & 0xFF));
                }
                // A word and another run after it.
                input.insert(input.end(), {'a', 'b', 'c', 0xA4, 0x41, 0xA4, 0x42});
                const std::size_t bytes = input.size();
                for (const Cut &c : {Cut{0, 0}, Cut{33, 0}, Cut{65, 0}, Cut{97, 0}, Cut{0, 47}, Cut{0, 49},
                                     Cut{0, 95}, Cut{bytes - 1, 0}}) {
                    for (bool one_shot : {false, true}) {
                        const RunShape shape{0, one_shot, c.max_piece, c.max_room, {}};
                        lockstep_fast(input, shape, seed++);
                        if (::testing::Test::HasFatalFailure()) return;
                    }
                }
            }
        }
    }
}

// A run of pairs long enough for a block, then ASCII of lengths around 16
// and 64 bytes (with a NUL inside, now and then), then pairs again: where
// the block path copies the ASCII after its pairs itself and where it
// hands a long run on, with the input and the room cut there.
TEST(Lockstep, PairsThenAsciiOfEveryLength) {
    const std::array<std::vector<unsigned int>, 5> by_length = codes_by_form_length();
    unsigned int seed = 17000;
    for (const std::size_t pairs : {8u, 12u, 16u, 20u, 33u}) {
        for (const std::size_t word : {15u, 16u, 17u, 40u, 63u, 64u, 65u, 100u}) {
            for (const bool with_nul : {false, true}) {
                Bytes input;
                for (std::size_t i = 0; i < pairs; ++i) {
                    const std::vector<unsigned int> &codes = by_length[i % 5 == 4 ? 4 : 3];
                    const unsigned int code = codes[(i * 7 + word) % codes.size()];
                    input.push_back(static_cast<unsigned char>(code >> 8));
                    input.push_back(static_cast<unsigned char>(code & 0xFF));
                }
                for (std::size_t i = 0; i < word; ++i)
                    input.push_back(with_nul && i == word / 2 ? 0 : static_cast<unsigned char>('a' + i % 26));
                for (std::size_t i = 0; i < 20; ++i) input.insert(input.end(), {0xA4, 0x40});
                for (const Cut &c : {Cut{0, 0}, Cut{0, 60}, Cut{70, 0}, Cut{0, 2 * pairs * 3 + word / 2}}) {
                    for (bool one_shot : {false, true}) {
                        const RunShape shape{0, one_shot, c.max_piece, c.max_room, {}};
                        lockstep_fast(input, shape, seed++);
                        if (::testing::Test::HasFatalFailure()) return;
                    }
                }
            }
        }
    }
}

// Runs of 3-byte forms broken by short ASCII (digits and spaces, as in
// prose), which the AVX2 block path copies itself and then goes on with
// the blocks where eight pairs follow: the ASCII at every place of a
// block, of 1 to 17 bytes (16 and more is the caller's), now and then
// with a NUL at its start or inside, and after it pairs that do not make a
// block (fewer than eight, a form of another length, a pair without a
// cell), with the input and the room cut there.
TEST(Lockstep, DigitsBetweenRunsOfThreeByteForms) {
    const std::array<std::vector<unsigned int>, 5> by_length = codes_by_form_length();
    std::mt19937 rng(2027);
    unsigned int seed = 21000;
    for (int round = 0; round < 60; ++round) {
        Bytes input;
        while (input.size() < 1200) {
            const unsigned int pairs = 1 + rng() % 30;
            for (unsigned int i = 0; i < pairs; ++i) {
                unsigned int code;
                const unsigned int odd = rng() % 60;
                if (odd == 0)
                    code = rng() % 2 ? 0xA3E1 : kComposed[rng() % 4];  // unmapped, composed
                else if (odd < 3)
                    code = by_length[odd == 1 ? 2 : 4][rng() % by_length[odd == 1 ? 2 : 4].size()];
                else
                    code = by_length[3][rng() % by_length[3].size()];
                input.push_back(static_cast<unsigned char>(code >> 8));
                input.push_back(static_cast<unsigned char>(code & 0xFF));
            }
            const unsigned int digits = 1 + rng() % 17;
            for (unsigned int i = 0; i < digits; ++i)
                input.push_back(rng() % 50 == 0 ? 0 : static_cast<unsigned char>(i % 5 == 4 ? ' ' : '0' + rng() % 10));
        }
        for (const Cut &c : {Cut{0, 0}, Cut{0, 47}, Cut{67, 0}, Cut{150, 101}}) {
            for (bool one_shot : {false, true}) {
                const RunShape shape{0, one_shot, c.max_piece, c.max_room, {}};
                lockstep_fast(input, shape, seed++);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

// Short Chinese words between long ASCII runs (markup with a few words of
// Chinese), which the AVX2 step's copy of ASCII takes itself: a run of 14
// to 81 bytes, so that it ends at every place of the copy's 32- and 64-byte
// steps, then a word of 1 to 20 pairs (16 pairs fill the word's 32 bytes,
// more go on to another), now and then with an odd thing at any place of
// it (a 2- or 4-byte form, a pair without a cell, a composed pair, a lead
// with a bad trail) or a NUL right after it; with the input cut into
// pieces and the room cut short around the word's 56 bytes of stores.
TEST(Lockstep, ShortWordsBetweenLongAsciiRuns) {
    const std::array<std::vector<unsigned int>, 5> by_length = codes_by_form_length();
    std::mt19937 rng(2028);
    unsigned int seed = 23000;
    const auto push_code = [](Bytes &s, unsigned int code) {
        s.push_back(static_cast<unsigned char>(code >> 8));
        s.push_back(static_cast<unsigned char>(code & 0xFF));
    };
    for (int round = 0; round < 40; ++round) {
        Bytes input;
        unsigned int run = 14 + static_cast<unsigned int>(round);
        unsigned int word = 1 + static_cast<unsigned int>(round) % 20;
        while (input.size() < 3000) {
            for (unsigned int i = 0; i < run; ++i)
                input.push_back(static_cast<unsigned char>(i % 9 == 8 ? ' ' : 'a' + (i * 7 + run) % 26));
            const unsigned int odd_at = rng() % 3 == 0 ? rng() % word : word;
            for (unsigned int i = 0; i < word; ++i) {
                if (i != odd_at) {
                    push_code(input, by_length[3][rng() % by_length[3].size()]);
                    continue;
                }
                switch (rng() % 5) {
                case 0: push_code(input, by_length[2][rng() % by_length[2].size()]); break;
                case 1: push_code(input, by_length[4][rng() % by_length[4].size()]); break;
                case 2: push_code(input, 0xA3E1); break;  // no cell
                case 3: push_code(input, kComposed[rng() % 4]); break;
                default: input.insert(input.end(), {0xA4, 0x0A}); break;  // a bad trail
                }
            }
            if (rng() % 12 == 0) input.push_back(0);
            run = 14 + (run + 13) % 68;
            word = 1 + (word + 6) % 20;
        }
        for (const Cut &c : {Cut{0, 0}, Cut{0, 77}, Cut{93, 0}, Cut{160, 119}}) {
            for (bool one_shot : {false, true}) {
                const RunShape shape{0, one_shot, c.max_piece, c.max_room, {}};
                lockstep_fast(input, shape, seed++);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

// Text that switches between ASCII and pairs every few characters, as
// translated messages do, which the AVX2 step takes window by window once
// it has seen a short run of each: one odd thing (a pair without a cell, a
// composed pair, a lead with a bad trail, a lone 0x80 or 0xFF, a NUL, a
// plane-2 form, a lead that the input cuts) at every place of the first
// windows, with the input cut into pieces and the room cut short, so that
// where a window stops, where the windows hand back to the scalar step and
// where a call ends meet in every way.
TEST(Lockstep, SwitchingTextWithAnOddThingAtEveryPlace) {
    const std::array<std::vector<unsigned int>, 5> by_length = codes_by_form_length();
    const std::vector<Bytes> odd = {
        {0xA3, 0xE1},  // no cell
        {static_cast<unsigned char>(kComposed[0] >> 8), static_cast<unsigned char>(kComposed[0] & 0xFF)},
        {0xA4, 0x20},
        {0x80},
        {0xFF},
        {0x00},
        {static_cast<unsigned char>(by_length[4][3] >> 8), static_cast<unsigned char>(by_length[4][3] & 0xFF)},
        {0xA4},
    };
    std::mt19937 rng(2112);
    unsigned int seed = 21000;
    const auto switching = [&](std::size_t length) {
        Bytes s;
        while (s.size() < length) {
            for (unsigned int i = 0, n = 1 + rng() % 6; i < n; ++i)
                s.push_back(static_cast<unsigned char>(rng() % 5 == 0 ? ' ' : 'a' + rng() % 26));
            for (unsigned int i = 0, n = 1 + rng() % 5; i < n; ++i) {
                const unsigned int r = rng() % 10;
                const unsigned int len = r < 7 ? 3 : r < 9 ? 2 : 4;
                const unsigned int code = by_length[len][rng() % by_length[len].size()];
                s.push_back(static_cast<unsigned char>(code >> 8));
                s.push_back(static_cast<unsigned char>(code & 0xFF));
            }
        }
        return s;
    };
    for (std::size_t place = 0; place < 100; ++place) {
        for (const Bytes &thing : odd) {
            const Bytes before = switching(place);
            Bytes input(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(place));
            input.insert(input.end(), thing.begin(), thing.end());
            const Bytes after = switching(120);
            input.insert(input.end(), after.begin(), after.end());
            for (const Cut &c : {Cut{0, 0}, Cut{0, 45}, Cut{70, 0}, Cut{33, 100}}) {
                for (bool one_shot : {false, true}) {
                    const RunShape shape{0, one_shot, c.max_piece, c.max_room, {}};
                    lockstep_fast(input, shape, seed++);
                    if (::testing::Test::HasFatalFailure()) return;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Exact results of the specialised loop

// untouched_beyond receives whether the buffer beyond the returned output
// position kept its content.
using SpecialisedLoop = unsigned int (*)(conv_state *, const unsigned char **, unsigned int *,
                                         unsigned char **, unsigned int *) noexcept;

hktest::Outcome convert_specialised(const Bytes &input, unsigned int room, int flags = 0,
                                    bool one_shot = false, bool *untouched_beyond = nullptr,
                                    SpecialisedLoop loop = hkiconv::big5hk_utf8_convert) {
    conv_state *st = open_state(flags);
    st->via_iconvstr = one_shot ? 1 : 0;
    Bytes out(room + 16, 0xEE);
    const unsigned char *in = input.data();
    unsigned int inleft = static_cast<unsigned int>(input.size());
    unsigned char *op = out.data();
    unsigned int outleft = room;
    errno = EDOM;
    hktest::Outcome o;
    o.result = loop(st, &in, &inleft, &op, &outleft);
    o.error = o.result == ICV_ERROR ? errno : (errno == 0 ? 0 : -errno);
    o.output.assign(reinterpret_cast<const char *>(out.data()), static_cast<std::size_t>(op - out.data()));
    o.consumed = input.size() - inleft;
    const bool untouched = std::all_of(out.begin() + (op - out.data()), out.end(),
                                       [](unsigned char c) { return c == 0xEE; });
    if (untouched_beyond != nullptr)
        *untouched_beyond = untouched;
    else
        EXPECT_TRUE(untouched) << "bytes written beyond the output position";
    _icv_close(st);
    return o;
}

TEST(SpecialisedLoop, WholeTableConvertsToTheTablesValues) {
    Bytes input;
    std::string want;
    for (const code_pair &p : big5hk2008_unicode_tab) {
        input.push_back(static_cast<unsigned char>(p.key >> 8));
        input.push_back(static_cast<unsigned char>(p.key & 0xFF));
        const auto *c = std::find(kComposed.begin(), kComposed.end(), p.key);
        if (c == kComposed.end()) {
            want += hktest::utf8(p.value);
        } else {
            const code_pair *pinc = std::find_if(std::begin(hkscs2008_pinc_tab), std::end(hkscs2008_pinc_tab),
                                                 [&](const code_pair &q) { return q.key == p.key; });
            ASSERT_NE(pinc, std::end(hkscs2008_pinc_tab));
            const comp_entry &e = unicode_comp_hk_tab[pinc->value - ICV_PINC_BASE];
            ASSERT_EQ(e.pinc, pinc->value);
            for (unsigned int i = 0; i < e.seq_len; ++i) want += hktest::utf8(e.seq[i]);
        }
    }
    for (const auto loop : {module_entry, hkiconv::big5hk_utf8_convert, hkiconv::big5hk_utf8_convert_avx2,
                            hkiconv::big5hk_utf8_convert_portable}) {
        const hktest::Outcome o = convert_specialised(input, static_cast<unsigned int>(want.size()), 0,
                                                      false, nullptr, loop);
        EXPECT_EQ(o.result, 0u);
        EXPECT_EQ(o.error, 0);
        EXPECT_EQ(o.consumed, input.size());
        EXPECT_TRUE(o.output == want) << "the whole table does not convert to its values";
    }
}

struct EdgeCase {
    const char *name;
    Bytes input;
    unsigned int room;
    int flags;
    bool one_shot;
    std::string output;
    std::size_t consumed;
    int error;  // 0: success
    // The one exception: a composed character that does not fit is rolled
    // back after its first code point was stored, as the output stage does.
    bool untouched_beyond = true;
};

TEST(SpecialisedLoop, EdgesOfRoomAndInput) {
    const EdgeCase cases[] = {
        {"3-byte form, room 2", {0xA4, 0x40}, 2, 0, false, "", 0, E2BIG},
        {"3-byte form, room 3", {0xA4, 0x40}, 3, 0, false, "\xE4\xB8\x80", 2, 0},
        {"4-byte form, room 3", {0x87, 0x45}, 3, 0, false, "", 0, E2BIG},
        {"4-byte form, room 4", {0x87, 0x45}, 4, 0, false, "\xF0\xA7\x89\xA7", 2, 0},
        {"2-byte form, room 1", {0xA2, 0x46}, 1, 0, false, "", 0, E2BIG},
        {"2-byte form, room 2", {0xA2, 0x46}, 2, 0, false, "\xC2\xA2", 2, 0},
        {"composed, room 3", {0x88, 0x62}, 3, 0, false, "", 0, E2BIG, false},
        {"composed, room 4", {0x88, 0x62}, 4, 0, false, "\xC3\x8A\xCC\x84", 2, 0},
        {"output full with input left", {'a', 'b', 'c'}, 2, 0, false, "ab", 2, E2BIG},
        {"cut lead byte", {'a', 0xA4}, 10, 0, false, "a", 1, EINVAL},
        {"cut lead byte, one-shot substitute", {'a', 0xA4}, 10, BEHAV_ILLEGAL_SUBSTITUTE, true,
         "a\xEF\xBF\xBD", 2, 0},
        {"NUL outside one-shot", {'a', 0, 'b'}, 10, 0, false, std::string("a\0b", 3), 3, 0},
        {"NUL ends a one-shot string", {'a', 0, 'b'}, 10, 0, true, "a", 1, 0},
        {"NUL skipped in one-shot", {'a', 0, 'b'}, 10, BEHAV_NUL_CONTINUE, true, "ab", 3, 0},
        {"unmapped pair", {0xA1, 0x40, 0xA3, 0xE1}, 10, 0, false, "\xE3\x80\x80", 2, EILSEQ},
        {"unmapped pair, hex", {0x81, 0x40}, 20, BEHAV_ILLEGAL_HEX, false, "IL--81IL--40", 2, 0},
        {"bad trail, drop", {0xA4, 0x0A, 'x'}, 10, BEHAV_ILLEGAL_DROP, false, "\nx", 3, 0},
        {"0x80, substitute", {0x80, 'x'}, 10, BEHAV_ILLEGAL_SUBSTITUTE, false, "\xEF\xBF\xBD" "x", 2, 0},
    };
    for (const EdgeCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto loop : {module_entry, hkiconv::big5hk_utf8_convert, hkiconv::big5hk_utf8_convert_avx2,
                                hkiconv::big5hk_utf8_convert_portable}) {
            bool untouched = false;
            const hktest::Outcome o =
                convert_specialised(c.input, c.room, c.flags, c.one_shot, &untouched, loop);
            EXPECT_EQ(untouched, c.untouched_beyond);
            EXPECT_EQ(hktest::hex(o.output), hktest::hex(c.output));
            EXPECT_EQ(o.consumed, c.consumed);
            EXPECT_EQ(o.error, c.error);
            EXPECT_EQ(o.result, c.error == 0 ? 0u : ICV_ERROR);
        }
    }
}

}  // namespace

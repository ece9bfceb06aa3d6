// The lead-byte table (support/lead_byte_cases.h) through every road of the
// pairing's own loop, in lockstep with the generic loop: each case alone,
// after an ASCII run and after a run of pairs that the block paths take,
// inside a call short enough for the short road, and inside calls longer
// than a block. Each call of a road must leave what the same call of the
// generic loop leaves, and the whole run must give the table's outcome.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_fast.h"
#include "generic_iconv/generic_iconv.h"
#include "hkiconv/icv_module.h"
#include "support/lead_byte_cases.h"
#include "support/test_support.h"

namespace {

using hktest::lead_byte::Behaviour;
using hktest::lead_byte::Case;
using hktest::lead_byte::Expect;
using hktest::lead_byte::kBehaviours;

using Loop = unsigned int (*)(conv_state *, const unsigned char **, unsigned int *, unsigned char **,
                              unsigned int *);

unsigned int module_entry(conv_state *st, const unsigned char **in, unsigned int *inleft,
                          unsigned char **out, unsigned int *outleft) {
    return _icv_iconv(st, reinterpret_cast<const char **>(in), inleft, reinterpret_cast<char **>(out),
                      outleft);
}
unsigned int specialised(conv_state *st, const unsigned char **in, unsigned int *inleft,
                         unsigned char **out, unsigned int *outleft) {
    return hkiconv::big5hk_utf8_convert(st, in, inleft, out, outleft);
}
unsigned int avx2(conv_state *st, const unsigned char **in, unsigned int *inleft, unsigned char **out,
                  unsigned int *outleft) {
    return hkiconv::big5hk_utf8_convert_avx2(st, in, inleft, out, outleft);
}
unsigned int portable(conv_state *st, const unsigned char **in, unsigned int *inleft,
                      unsigned char **out, unsigned int *outleft) {
    return hkiconv::big5hk_utf8_convert_portable(st, in, inleft, out, outleft);
}
unsigned int generic(conv_state *st, const unsigned char **in, unsigned int *inleft, unsigned char **out,
                     unsigned int *outleft) {
    return hkiconv::generic_iconv_convert(st, in, inleft, out, outleft);
}

const std::pair<const char *, Loop> kRoads[] = {
    {"module entry", module_entry}, {"specialised", specialised}, {"avx2", avx2}, {"portable", portable}};

// One side of the lockstep: a state, its loop, its output buffer and where
// it has got to.
struct Side {
    Loop loop;
    conv_state *st;
    std::vector<unsigned char> out;
    std::size_t in_pos = 0, out_pos = 0;
};

struct Call {
    unsigned int result;
    int error;
    int state_errno;
    std::size_t consumed, produced;
    bool operator==(const Call &) const = default;
};

Call call(Side &s, const std::string &input, std::size_t piece, std::size_t room) {
    const auto *in = reinterpret_cast<const unsigned char *>(input.data()) + s.in_pos;
    unsigned int inleft = static_cast<unsigned int>(piece);
    unsigned char *op = s.out.data() + s.out_pos;
    unsigned int outleft = static_cast<unsigned int>(room);
    errno = EDOM;
    Call c{};
    c.result = s.loop(s.st, &in, &inleft, &op, &outleft);
    c.error = errno;
    c.state_errno = s.st->_errno;
    c.consumed = piece - inleft;
    c.produced = room - outleft;
    s.in_pos += c.consumed;
    s.out_pos += c.produced;
    return c;
}

// Runs the road and the generic loop call by call: at most `piece` new
// input bytes and `room` bytes of output a call (0: all there is), input
// cut inside a character offered again with more, a call for which
// nothing fitted repeated with more room. Every call must agree, output
// buffers included, and the run ends where the generic loop's conditions
// say.
hktest::Outcome lockstep(Loop road, int flags, const std::string &input, std::size_t piece,
                         std::size_t room) {
    const std::size_t capacity = input.size() * 8 + 64;
    Side a{road, static_cast<conv_state *>(_icv_open_attr(flags, nullptr)), {}};
    Side b{generic, static_cast<conv_state *>(_icv_open_attr(flags, nullptr)), {}};
    a.out.resize(capacity);
    for (std::size_t i = 0; i < capacity; ++i) a.out[i] = static_cast<unsigned char>(i * 37 + 11);
    b.out = a.out;
    hktest::Outcome o;
    std::size_t carry = 0, extra_room = 0;
    for (int calls = 0; calls < 2000; ++calls) {
        const std::size_t rest = input.size() - a.in_pos;
        const std::size_t offered = piece == 0 ? rest : std::min(rest, piece + carry);
        const std::size_t free = capacity - a.out_pos;
        const std::size_t given = room == 0 ? free : std::min(free, room + extra_room);
        const Call ca = call(a, input, offered, given);
        const Call cb = call(b, input, offered, given);
        EXPECT_TRUE(ca == cb) << "call " << calls << " at input byte " << a.in_pos - ca.consumed
                              << ": result " << static_cast<int>(ca.result) << "/"
                              << static_cast<int>(cb.result) << " errno " << ca.error << "/" << cb.error
                              << " consumed " << ca.consumed << "/" << cb.consumed << " produced "
                              << ca.produced << "/" << cb.produced;
        EXPECT_TRUE(a.out == b.out) << "output buffers differ after call " << calls;
        if (!(ca == cb) || a.out != b.out) break;
        o.result = ca.result;
        o.error = ca.result == ICV_ERROR ? ca.error : 0;
        if (o.error == EINVAL && offered < rest) {
            carry = offered - ca.consumed;
            continue;
        }
        if (o.error == E2BIG && ca.consumed == 0 && ca.produced == 0) {
            ++extra_room;
            continue;
        }
        carry = 0;
        extra_room = 0;
        if (o.error == E2BIG || (o.error == 0 && a.in_pos < input.size())) continue;
        break;
    }
    o.output.assign(reinterpret_cast<const char *>(a.out.data()), a.out_pos);
    o.consumed = a.in_pos;
    _icv_close(a.st);
    _icv_close(b.st);
    return o;
}

// Text around a case, and what the loops make of it.
struct Context {
    const char *name;
    std::string before, before_utf8, after, after_utf8;
};

std::string repeat(const std::string &s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

std::vector<Context> contexts() {
    const std::string ideo = "\xA4\x40", ideo_utf8 = "\xE4\xB8\x80";
    return {
        {"alone", "", "", "", ""},
        {"after an ASCII run", repeat("x", 40), repeat("x", 40), "yz", "yz"},
        {"after a run of pairs", repeat(ideo, 20), repeat(ideo_utf8, 20), ideo, ideo_utf8},
        {"in a short call", "0123", "0123", ideo + "56", ideo_utf8 + "56"},
        {"between blocks", repeat("x", 70), repeat("x", 70), repeat(ideo, 40), repeat(ideo_utf8, 40)},
    };
}

TEST(LeadByteLockstep, EveryRoadGivesTheTablesOutcome) {
    struct Cut {
        std::size_t piece, room;
    };
    const Cut cuts[] = {{0, 0}, {1, 0}, {2, 3}, {3, 1}, {7, 5}, {0, 4}};
    for (const Context &ctx : contexts()) {
        for (const Case &c : hktest::lead_byte::cases()) {
            for (const Behaviour &b : kBehaviours) {
                const Expect &e = c.*b.expect;
                // What follows a case is converted only when the case lets
                // the conversion go on; input cut at the end stays last.
                const bool goes_on = e.error == 0;
                const bool cut_at_end = e.error == EINVAL;
                const std::string input = ctx.before + c.input + (cut_at_end ? "" : ctx.after);
                hktest::Outcome want;
                want.output = ctx.before_utf8 + e.output + (goes_on ? ctx.after_utf8 : "");
                want.consumed = ctx.before.size() + e.consumed + (goes_on ? ctx.after.size() : 0);
                want.error = e.error;
                want.result = e.error != 0 ? ICV_ERROR : 0;
                for (const auto &[road_name, road] : kRoads) {
                    for (const Cut &cut : cuts) {
                        SCOPED_TRACE(std::string(ctx.name) + ", " + c.name + ", " + b.name + ", " +
                                     road_name + ", piece " + std::to_string(cut.piece) + ", room " +
                                     std::to_string(cut.room));
                        const hktest::Outcome got = lockstep(road, b.flags, input, cut.piece, cut.room);
                        EXPECT_EQ(hktest::hex(got.output), hktest::hex(want.output));
                        EXPECT_EQ(got.consumed, want.consumed);
                        EXPECT_EQ(got.error, want.error);
                        if (::testing::Test::HasFailure()) return;
                    }
                }
            }
        }
    }
}

}  // namespace

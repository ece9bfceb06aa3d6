// Input and output buffers that end (or start) exactly at an inaccessible
// page: the converter may touch only the bytes it was given. A read past
// the input count or a write past the output room is a SIGSEGV here, not a
// silent neighbour overwrite. The outcomes must also match the same
// conversion in ordinary heap buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "guarded_buffer.h"
#include "hkiconv/icv_module.h"
#include "random_text.h"
#include "support/test_support.h"

namespace {

using hktest::GuardedRegion;

struct Call {
    std::string out;
    std::size_t consumed = 0;
    int error = 0;  // 0 when the call succeeded
    bool operator==(const Call &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Call &c) {
    return os << "{out=[" << hktest::hex(c.out) << "] consumed=" << c.consumed
              << " errno=" << c.error << "}";
}

// One conversion call (in == nullptr: a flush) from in[0, n) into out[0, room).
Call call(void *h, const char *in, std::size_t n, char *out, std::size_t room) {
    const char *ip = in;
    unsigned int inleft = static_cast<unsigned int>(n);
    char *op = out;
    unsigned int outleft = static_cast<unsigned int>(room);
    errno = 0;
    const unsigned int r = in != nullptr ? _icv_iconv(h, &ip, &inleft, &op, &outleft)
                                         : _icv_iconv(h, nullptr, nullptr, &op, &outleft);
    Call c;
    c.error = r == ICV_ERROR ? errno : 0;
    c.out.assign(out, static_cast<std::size_t>(op - out));
    c.consumed = n - inleft;
    return c;
}

class Handle {
public:
    explicit Handle(int flags) : h_(_icv_open_attr(flags, nullptr)) {}
    ~Handle() {
        if (h_ != ICV_NO_HANDLE) _icv_close(h_);
    }
    void *get() const { return h_; }

private:
    void *h_;
};

// Flag sets that take different roads through the loop: stop, drop,
// substitute, escape, and escape restoration (which reads ahead).
const int kFlagSets[] = {0,
                         BEHAV_ILLEGAL_DROP,
                         BEHAV_ILLEGAL_SUBSTITUTE,
                         BEHAV_ILLEGAL_HEX,
                         BEHAV_ILLEGAL_UNHEX | BEHAV_NONID_UNHEX,
                         BEHAV_ILLEGAL_UNHEX | BEHAV_ILLEGAL_HEX};

class GuardedBuffers : public ::testing::TestWithParam<int> {
protected:
    GuardedRegion input_{64 * 1024};
    GuardedRegion output_{64 * 1024};
    std::vector<char> heap_ = std::vector<char>(64 * 1024);

    // Converts bytes three ways on one handle and checks that they agree:
    // heap buffers with ample room (the reference), input and output ending
    // at a guard page with exactly the room the reference needed, and the
    // input starting right after a guard page. Then the room one byte short
    // must fail with E2BIG without going past it. Each conversion is
    // followed by a flush into exactly the room it needs.
    void check_sequence(void *h, std::string_view bytes) {
        const std::string label = "input [" + hktest::hex(bytes) + "]";
        const Call ref = call(h, bytes.data(), bytes.size(), heap_.data(), heap_.size());
        const Call ref_flush = call(h, nullptr, 0, heap_.data(), heap_.size());
        ASSERT_EQ(ref_flush.error, 0) << label;

        // A call with no room at all fails with E2BIG before reading, so an
        // empty output still gets one byte.
        const std::size_t room = std::max<std::size_t>(ref.out.size(), 1);
        const char *in = input_.place_ending(bytes);
        Call exact = call(h, in, bytes.size(), output_.ending(room), room);
        if (exact.error == E2BIG && exact.out == ref.out && exact.consumed < bytes.size()) {
            // Room exactly used up with input left is E2BIG even when the
            // rest writes nothing (it is dropped, or fails); the next call
            // with room goes on from there.
            const std::string_view rest = bytes.substr(exact.consumed);
            const Call more = call(h, input_.place_ending(rest), rest.size(), output_.ending(1), 1);
            exact.out += more.out;
            exact.consumed += more.consumed;
            exact.error = more.error;
        }
        ASSERT_EQ(exact, ref) << label << " ending at the guard";
        const Call exact_flush =
            call(h, nullptr, 0, output_.ending(ref_flush.out.size()), ref_flush.out.size());
        ASSERT_EQ(exact_flush, ref_flush) << label;

        in = input_.place_starting(bytes);
        const Call starting = call(h, in, bytes.size(), output_.starting(), output_.capacity());
        ASSERT_EQ(starting, ref) << label << " starting after the guard";
        (void)call(h, nullptr, 0, heap_.data(), heap_.size());

        if (!ref.out.empty()) {
            in = input_.place_ending(bytes);
            const std::size_t short_by_one = ref.out.size() - 1;
            const Call short_room =
                call(h, in, bytes.size(), output_.ending(short_by_one), short_by_one);
            EXPECT_EQ(short_room.error, E2BIG) << label << " with " << short_by_one << " bytes of room";
            EXPECT_EQ(ref.out.compare(0, short_room.out.size(), short_room.out), 0) << label;
            (void)call(h, nullptr, 0, heap_.data(), heap_.size());
        }
    }
};

TEST_P(GuardedBuffers, EveryOneAndTwoByteSequence) {
    Handle h(GetParam());
    ASSERT_NE(h.get(), ICV_NO_HANDLE);
    for (unsigned b = 0; b < 256; ++b) {
        const char one[1] = {static_cast<char>(b)};
        check_sequence(h.get(), {one, 1});
        if (HasFatalFailure()) return;
    }
    for (unsigned v = 0; v < 65536; ++v) {
        const char two[2] = {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
        check_sequence(h.get(), {two, 2});
        if (HasFatalFailure()) return;
    }
}

// Escape candidates cut at every length, so that the scan's read-ahead
// meets the end of the input at each of its places.
TEST_P(GuardedBuffers, EscapeCandidatesCutAtEveryLength) {
    Handle h(GetParam());
    ASSERT_NE(h.get(), ICV_NO_HANDLE);
    for (const std::string_view escape : {"IL--41", "NI--a1", "IL--4G", "IL--\xA1\x40"})
        for (std::size_t n = 1; n <= escape.size(); ++n) {
            check_sequence(h.get(), escape.substr(0, n));
            if (HasFatalFailure()) return;
        }
}

// Random streams fed in random pieces, each piece copied so that it ends at
// the guard and each call given a random room that ends at the guard too;
// the joined output must equal one call with ample room. With escape
// restoration on, the input is given whole (where it is cut changes the
// result by design) and only the output is cut.
TEST_P(GuardedBuffers, RandomStreamsInPieces) {
    const int flags = GetParam();
    const bool split_input = (flags & (BEHAV_ILLEGAL_UNHEX | BEHAV_NONID_UNHEX)) == 0;
    std::mt19937 rng(0x5eed0000u + static_cast<unsigned>(flags));
    for (int stream = 0; stream < 300; ++stream) {
        const std::string text = hktest::random_text(rng, 1 + rng() % 60);
        Handle ref_handle(flags);
        const Call ref = call(ref_handle.get(), text.data(), text.size(), heap_.data(), heap_.size());
        const Call ref_flush = call(ref_handle.get(), nullptr, 0, heap_.data(), heap_.size());

        Handle h(flags);
        std::string out;
        std::size_t pos = 0, window = 0;
        int error = 0;
        unsigned stalled = 0;
        for (int calls = 0;; ++calls) {
            ASSERT_LT(calls, 2000) << "no progress on [" << hktest::hex(text) << "]";
            window = split_input ? std::min(text.size(), std::max(window, pos) + 1 + rng() % 7)
                                 : text.size();
            const std::size_t room = stalled >= 2 ? 64 : rng() % 14;
            const std::string_view piece(text.data() + pos, window - pos);
            const Call c = call(h.get(), input_.place_ending(piece), piece.size(),
                                output_.ending(room), room);
            out += c.out;
            pos += c.consumed;
            stalled = (c.error == E2BIG && c.consumed == 0 && c.out.empty()) ? stalled + 1 : 0;
            if (c.error == 0 && pos == text.size()) break;
            if (c.error == 0 || c.error == E2BIG) continue;
            if (c.error == EINVAL && window < text.size()) continue;  // carried into the next piece
            error = c.error;
            break;
        }
        for (int tries = 0;; ++tries) {
            ASSERT_LT(tries, 8);
            const std::size_t room = tries < 2 ? rng() % 8 : 64;
            const Call f = call(h.get(), nullptr, 0, output_.ending(room), room);
            out += f.out;
            if (f.error == 0) break;
            ASSERT_EQ(f.error, E2BIG);
        }
        ASSERT_EQ(hktest::hex(out), hktest::hex(ref.out + ref_flush.out)) << "[" << hktest::hex(text) << "]";
        ASSERT_EQ(pos, ref.consumed) << "[" << hktest::hex(text) << "]";
        ASSERT_EQ(error, ref.error) << "[" << hktest::hex(text) << "]";
    }
}

INSTANTIATE_TEST_SUITE_P(Flags, GuardedBuffers, ::testing::ValuesIn(kFlagSets),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return "flags_" + std::to_string(p.param);
                         });

// The one-shot conversion with its input and output ending at the guard:
// every single byte and every lead byte with the second bytes at the edges
// of the trail ranges, under each of the flags it honours.
TEST(GuardedOneShot, ExactBuffers) {
    GuardedRegion input(4096), output(4096);
    std::vector<std::string> inputs;
    for (unsigned b = 0; b < 256; ++b) inputs.emplace_back(1, static_cast<char>(b));
    const unsigned kSeconds[] = {0x00, 0x0A, 0x3F, 0x40, 0x41, 0x7E, 0x7F, 0x80,
                                 0xA0, 0xA1, 0xA2, 0xFD, 0xFE, 0xFF};
    for (unsigned lead = 0x80; lead <= 0xFF; ++lead)
        for (unsigned second : kSeconds)
            inputs.push_back({static_cast<char>(lead), static_cast<char>(second)});
    inputs.push_back(std::string("A\0B", 3));
    inputs.push_back("\xA1\x40\xA1");

    std::vector<char> heap(4096);
    for (int flags = 0; flags < 4; ++flags)
        for (const std::string &bytes : inputs) {
            unsigned int inleft = static_cast<unsigned int>(bytes.size());
            unsigned int outleft = static_cast<unsigned int>(heap.size());
            errno = 0;
            const unsigned int ref = _icv_iconvstr(bytes.data(), &inleft, heap.data(), &outleft, flags);
            const int ref_errno = ref == ICV_ERROR ? errno : 0;
            const std::size_t need = heap.size() - outleft;
            const std::string ref_out(heap.data(), need);

            const std::size_t room = std::max<std::size_t>(need, 1);
            const char *in = input.place_ending(bytes);
            char *out = output.ending(room);
            unsigned int gin = static_cast<unsigned int>(bytes.size());
            unsigned int gout = static_cast<unsigned int>(room);
            errno = 0;
            const unsigned int got = _icv_iconvstr(in, &gin, out, &gout, flags);
            const int got_errno = got == ICV_ERROR ? errno : 0;
            const std::string label = "[" + hktest::hex(bytes) + "] flags " + std::to_string(flags);
            ASSERT_EQ(std::string(out, room - gout), ref_out) << label;
            // Room exactly used up with input left is E2BIG, also when what
            // is left would have stopped the conversion or written nothing.
            if (got_errno == E2BIG && gout == 0 && gin > 0) continue;
            ASSERT_EQ(got, ref) << label;
            ASSERT_EQ(got_errno, ref_errno) << label;
            ASSERT_EQ(gin, inleft) << label;
            ASSERT_EQ(gout, room - need) << label;

            if (need > 0) {
                gin = static_cast<unsigned int>(bytes.size());
                gout = static_cast<unsigned int>(need - 1);
                out = output.ending(need - 1);
                errno = 0;
                EXPECT_EQ(_icv_iconvstr(in, &gin, out, &gout, flags), ICV_ERROR) << label;
                EXPECT_EQ(errno, E2BIG) << label;
            }
        }
}

}  // namespace

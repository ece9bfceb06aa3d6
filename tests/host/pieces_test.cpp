// The host calls the module in pieces that fit its 32-bit counts. With the
// piece size shrunk to a few bytes, every piece boundary falls inside
// characters and output strings; the outcome must still be exactly that of
// one module call with the whole counts.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/pieces.h"
#include "support/test_support.h"

namespace {

// Converts each input at several output sizes twice, in one module call and through
// convert_in_pieces, and compares the two Results. Both paths open their own handle, so no
// conversion state passes between them. The pieced path also checks its cursors, because the
// comparison does not see the input pointer or the output count left. A last test sends calls
// without input through the piece loop.
struct Result {
    std::string output;
    std::size_t consumed;
    std::size_t result;
    int error;
    bool operator==(const Result &) const = default;
};

// GoogleTest prints a mismatch through this. The result is shown signed, so a failed call reads -1
// and not the largest size_t.
std::ostream &operator<<(std::ostream &os, const Result &r) {
    return os << "{output=[" << hktest::hex(r.output) << "] consumed=" << r.consumed
              << " result=" << static_cast<long long>(r.result) << " errno=" << r.error << "}";
}

Result whole_call(int flags, const std::string &input, std::size_t room) {
    void *h = _icv_open_attr(flags, nullptr);
    // One byte more than the room, so that room 0 still gives op a real buffer address; the module
    // is told only the room.
    std::vector<char> out(room + 1);
    const char *in = input.data();
    auto inleft = static_cast<unsigned int>(input.size());
    char *op = out.data();
    auto outleft = static_cast<unsigned int>(room);
    errno = 0;
    unsigned int r = _icv_iconv(h, &in, &inleft, &op, &outleft);
    // A 32-bit ICV_ERROR is widened to the size_t -1 that the pieced call returns, so that two
    // failures compare equal. errno is kept for failures alone.
    Result res{std::string(out.data(), static_cast<std::size_t>(op - out.data())),
               input.size() - inleft,
               r == ICV_ERROR ? static_cast<std::size_t>(-1) : r, r == ICV_ERROR ? errno : 0};
    _icv_close(h);
    return res;
}

Result pieced_call(int flags, const std::string &input, std::size_t room, unsigned int piece) {
    void *h = _icv_open_attr(flags, nullptr);
    std::vector<char> out(room + 1);
    const char *in = input.data();
    std::size_t inleft = input.size();
    char *op = out.data();
    std::size_t outleft = room;
    errno = 0;
    std::size_t r =
        hkiconv_host::convert_in_pieces(_icv_iconv, h, &in, &inleft, &op, &outleft, piece);
    // Saved before the string below is built, since an allocation may change errno.
    int error = errno;
    Result res{std::string(out.data(), static_cast<std::size_t>(op - out.data())),
               input.size() - inleft, r, r == static_cast<std::size_t>(-1) ? error : 0};
    EXPECT_EQ(outleft, room - res.output.size());
    EXPECT_EQ(in, input.data() + res.consumed);
    _icv_close(h);
    return res;
}

std::string sample() { return hktest::sample_text(); }

struct Input {
    const char *what;
    std::string bytes;
};

const std::vector<Input> &inputs() {
    // Literals are split where text follows an escape: a hex escape takes every hex digit after
    // it, so "\x80AB" would not be three bytes.
    static const std::vector<Input> list = {
        {"sample", sample()},
        {"composed characters", "A\x88\x62\x88\x64\x88\xA3\x88\xA5" "B"},
        {"illegal byte after text", "\xA1\x40\xA1\x40\x80" "AB"},
        {"unmapped pair", "AB\x81\x40\xA1\x40"},
        {"incomplete at the end", "\xA1\x40\xA1"},
        {"only ASCII", "The quick brown fox"},
        {"empty", ""},
    };
    return list;
}

// Pieces of at least 4 bytes: the longest output of one character here, and
// at least one whole character of input.
TEST(Pieces, SameOutcomeAsOneWholeCall) {
    const int flag_sets[] = {0, BEHAV_ILLEGAL_DROP, BEHAV_ILLEGAL_SUBSTITUTE};
    for (const Input &input : inputs()) {
        for (int flags : flag_sets) {
            // Four output bytes for each input byte and 16 over: 92 for the 19 bytes of ASCII
            // text, 16 for the empty input.
            std::size_t ample = input.bytes.size() * 4 + 16;
            for (std::size_t room : {ample, std::size_t{0}, std::size_t{3}, std::size_t{5},
                                     std::size_t{9}, std::size_t{17}}) {
                Result expected = whole_call(flags, input.bytes, room);
                for (unsigned int piece : {4u, 5u, 6u, 7u, 11u, 64u}) {
                    EXPECT_EQ(pieced_call(flags, input.bytes, room, piece), expected)
                        << input.what << ", flags " << flags << ", room " << room << ", piece "
                        << piece;
                }
            }
        }
    }
}

// Calls without input come in two forms, a null pointer and a pointer to null. Both must return 0,
// and the first must leave the output count at 8.
TEST(Pieces, FlushAndResetPassThrough) {
    void *h = _icv_open_attr(0, nullptr);
    char out[8];
    char *op = out;
    std::size_t outleft = sizeof out;
    EXPECT_EQ(hkiconv_host::convert_in_pieces(_icv_iconv, h, nullptr, nullptr, &op, &outleft, 4),
              0u);
    EXPECT_EQ(outleft, sizeof out);
    const char *none = nullptr;
    EXPECT_EQ(hkiconv_host::convert_in_pieces(_icv_iconv, h, &none, nullptr, nullptr, nullptr, 4),
              0u);
    _icv_close(h);
}

}  // namespace

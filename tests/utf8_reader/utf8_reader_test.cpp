// The UTF-8 reader: the one- to six-byte forms, the byte counts of illegal
// and cut-off input, the wide form, and the round trip with the writer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "encodings/UTF-8.h"
#include "hkiconv/icv_module.h"
#include "support/test_support.h"

namespace {

constexpr unsigned int kUntouched = 0xDEADBEEFu;

struct Read {
    int ret;
    int err;
    unsigned int inc;
};

// Reads through the descriptor, as the engine does.
Read read_bytes(const std::vector<unsigned char> &bytes) {
    conv_state st{};
    unsigned int inc = kUntouched;
    const int ret = utf8_desc.read_char(&st, bytes.data(), static_cast<unsigned int>(bytes.size()), &inc);
    return {ret, st._errno, inc};
}

Read read_wide(const std::vector<unsigned char> &bytes) {
    conv_state st{};
    unsigned int inc = kUntouched;
    const int ret = utf8_desc.read_wchar(&st, bytes.data(), static_cast<unsigned int>(bytes.size()), &inc);
    return {ret, st._errno, inc};
}

std::vector<unsigned char> bytes_of(const std::string &s) { return {s.begin(), s.end()}; }

std::string show(const std::vector<unsigned char> &b) {
    return hktest::hex(std::string(b.begin(), b.end()));
}

struct Case {
    std::vector<unsigned char> in;
    int ret;
    int err;
    unsigned int inc;  // kUntouched where nothing may be stored
};

TEST(Utf8Reader, FormsAndFailuresOfTheTable) {
    const Case cases[] = {
        {{0x41}, 1, 0, 0x41},
        {{0x00}, 1, 0, 0},
        {{0x7F}, 1, 0, 0x7F},
        {{0xC3, 0xA9}, 2, 0, 0xE9},
        {{0xC2, 0x80}, 2, 0, 0x80},
        {{0xDF, 0xBF}, 2, 0, 0x7FF},
        {{0xE4, 0xB8, 0x80}, 3, 0, 0x4E00},
        {{0xEF, 0xBF, 0xBF}, 3, 0, 0xFFFF},
        {{0xF0, 0x9F, 0x98, 0x80}, 4, 0, 0x1F600},
        {{0xF8, 0x88, 0x80, 0x80, 0x80}, 5, 0, 0x200000},
        {{0xFB, 0xBF, 0xBF, 0xBF, 0xBF}, 5, 0, 0x3FFFFFF},
        {{0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, 6, 0, 0x4000000},
        {{0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}, 6, 0, 0x7FFFFFFF},
        // Overlong forms from three bytes up, surrogates and values past
        // U+10FFFF are delivered as decoded.
        {{0xE0, 0x81, 0x81}, 3, 0, 0x41},
        {{0xE0, 0x80, 0x80}, 3, 0, 0},
        {{0xED, 0xA0, 0x80}, 3, 0, 0xD800},
        {{0xF4, 0x90, 0x80, 0x80}, 4, 0, 0x110000},
        {{0xFC, 0x80, 0x80, 0x80, 0x80, 0x80}, 6, 0, 0},
        // Only the first character is read.
        {{0x41, 0x42}, 1, 0, 0x41},
        {{0xC3, 0xA9, 0xC3}, 2, 0, 0xE9},
        // Bytes that start no form.
        {{0xC0, 0x80}, 1, EILSEQ, kUntouched},
        {{0xC1, 0xBF}, 1, EILSEQ, kUntouched},
        {{0x80}, 1, EILSEQ, kUntouched},
        {{0xBF, 0x80}, 1, EILSEQ, kUntouched},
        {{0xFE}, 1, EILSEQ, kUntouched},
        {{0xFF, 0x80, 0x80}, 1, EILSEQ, kUntouched},
        // The byte that breaks a form is counted in the illegal sequence.
        {{0xC3, 0x41}, 2, EILSEQ, kUntouched},
        {{0xC3, 0xC3, 0xA9}, 2, EILSEQ, kUntouched},
        {{0xE4, 0xB8, 0x41}, 3, EILSEQ, kUntouched},
        {{0xF0, 0x9F, 0x98, 0x00}, 4, EILSEQ, kUntouched},
        {{0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xFE}, 6, EILSEQ, kUntouched},
        // Cut off by the end of the input.
        {{0xE4}, 0, EINVAL, kUntouched},
        {{0xE4, 0xB8}, 0, EINVAL, kUntouched},
        {{0xFC, 0x84, 0x80, 0x80, 0x80}, 0, EINVAL, kUntouched},
    };
    for (const Case &c : cases) {
        const Read r = read_bytes(c.in);
        EXPECT_EQ(r.ret, c.ret) << show(c.in);
        EXPECT_EQ(r.err, c.err) << show(c.in);
        EXPECT_EQ(r.inc, c.inc) << show(c.in);
    }
}

// Every form cut after each of its bytes waits for more input (EINVAL, 0),
// and every continuation byte replaced by a non-continuation byte makes the
// sequence illegal up to and including that byte.
TEST(Utf8Reader, EveryFormCutOrBrokenAtEveryPlace) {
    const unsigned int samples[] = {0x7FF, 0xFFFF, 0x10FFFF, 0x3FFFFFF, 0x7FFFFFFF};
    for (unsigned int v : samples) {
        const std::vector<unsigned char> full = bytes_of(hktest::utf8(v));
        for (std::size_t k = 1; k < full.size(); ++k) {
            const std::vector<unsigned char> cut(full.begin(), full.begin() + static_cast<long>(k));
            const Read r = read_bytes(cut);
            EXPECT_EQ(r.ret, 0) << show(cut);
            EXPECT_EQ(r.err, EINVAL) << show(cut);
            EXPECT_EQ(r.inc, kUntouched) << show(cut);
            for (unsigned char bad : {0x00, 0x41, 0x7F, 0xC3, 0xE4, 0xFD, 0xFE, 0xFF}) {
                std::vector<unsigned char> broken = full;
                broken[k] = bad;
                const Read b = read_bytes(broken);
                EXPECT_EQ(b.ret, static_cast<int>(k + 1)) << show(broken);
                EXPECT_EQ(b.err, EILSEQ) << show(broken);
                EXPECT_EQ(b.inc, kUntouched) << show(broken);
            }
        }
    }
}

// The length a lead byte promises, from the byte ranges of UTF-8 forms as
// the writer makes them; 0 for bytes that start none.
int promised_length(unsigned int b) {
    if (b < 0x80) return 1;
    if (b < 0xC2) return 0;
    if (b < 0xE0) return 2;
    if (b < 0xF0) return 3;
    if (b < 0xF8) return 4;
    if (b < 0xFC) return 5;
    if (b < 0xFE) return 6;
    return 0;
}

TEST(Utf8Reader, EveryOneByteInput) {
    for (unsigned int b = 0; b < 256; ++b) {
        const Read r = read_bytes({static_cast<unsigned char>(b)});
        const int len = promised_length(b);
        if (len == 1) {
            EXPECT_EQ(r.ret, 1) << b;
            EXPECT_EQ(r.err, 0) << b;
            EXPECT_EQ(r.inc, b) << b;
        } else if (len == 0) {
            EXPECT_EQ(r.ret, 1) << b;
            EXPECT_EQ(r.err, EILSEQ) << b;
            EXPECT_EQ(r.inc, kUntouched) << b;
        } else {
            EXPECT_EQ(r.ret, 0) << b;
            EXPECT_EQ(r.err, EINVAL) << b;
            EXPECT_EQ(r.inc, kUntouched) << b;
        }
    }
}

TEST(Utf8Reader, EveryTwoByteInput) {
    int failures = 0;
    for (unsigned int b0 = 0; b0 < 256 && failures < 20; ++b0) {
        for (unsigned int b1 = 0; b1 < 256 && failures < 20; ++b1) {
            const Read r = read_bytes({static_cast<unsigned char>(b0), static_cast<unsigned char>(b1)});
            const int len = promised_length(b0);
            const bool cont = b1 >= 0x80 && b1 <= 0xBF;
            Read want{};
            if (len == 1)
                want = {1, 0, b0};
            else if (len == 0)
                want = {1, EILSEQ, kUntouched};
            else if (!cont)
                want = {2, EILSEQ, kUntouched};
            else if (len == 2)
                want = {2, 0, (b0 - 0xC0) * 64 + (b1 - 0x80)};
            else
                want = {0, EINVAL, kUntouched};
            if (r.ret != want.ret || r.err != want.err || r.inc != want.inc) {
                ++failures;
                ADD_FAILURE() << std::hex << b0 << ' ' << b1 << ": ret " << r.ret << " errno " << r.err
                              << " inc " << r.inc;
            }
        }
    }
}

// Whatever the writer writes, the reader reads back as the same value with
// the same length, from every form's first and last values and a spread of
// values in between.
TEST(Utf8Reader, WriterReaderRoundTrip) {
    std::vector<unsigned int> values = {0,        0x7F,      0x80,      0x7FF,      0x800,
                                        0xFFFF,   0x10000,   0x10FFFF,  0x110000,   0x1FFFFF,
                                        0x200000, 0x3FFFFFF, 0x4000000, 0x7FFFFFFF, 0xD800,
                                        0xDFFF,   0xFFFE,    0xFFFD};
    unsigned int x = 1;
    for (int i = 0; i < 200000; ++i) {
        x = x * 1103515245u + 12345u;
        // spread over every form length, not only the (numerous) long ones
        values.push_back((x >> 1) >> (x % 31));
    }
    int failures = 0;
    for (unsigned int v : values) {
        unsigned char buf[8] = {};
        const unsigned int len = hkiconv::utf8_encode(v, buf);
        ASSERT_GE(len, 1u) << v;
        // a trailing byte shows that the reader stops at the form's end
        buf[len] = 0x41;
        conv_state st{};
        unsigned int inc = kUntouched;
        const int ret = utf8_desc.read_char(&st, buf, len + 1, &inc);
        if (ret != static_cast<int>(len) || st._errno != 0 || inc != v) {
            if (++failures < 20) ADD_FAILURE() << std::hex << v << ": ret " << ret << " inc " << inc;
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(Utf8Reader, WideForm) {
    auto native = [](unsigned int v) {
        std::vector<unsigned char> b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    const Case cases[] = {
        {{0x00, 0x00, 0x01}, 3, EINVAL, kUntouched},
        {{0x41}, 1, EINVAL, kUntouched},
        {native(0xFFFE), 4, EILSEQ, kUntouched},
        {native(0xFFFF), 4, EILSEQ, kUntouched},
        {native(0x10000), 4, 0, 0x10000},
        {native(0), 4, 0, 0},
        {native(0xFFFD), 4, 0, 0xFFFD},
        {native(0xFFFE0000), 4, 0, 0xFFFE0000},
        {native(0xFFFFFFFF), 4, 0, 0xFFFFFFFF},
    };
    for (const Case &c : cases) {
        const Read r = read_wide(c.in);
        EXPECT_EQ(r.ret, c.ret) << show(c.in);
        EXPECT_EQ(r.err, c.err) << show(c.in);
        EXPECT_EQ(r.inc, c.inc) << show(c.in);
    }
    // Only the first 4 bytes are one character.
    std::vector<unsigned char> two = native(0x4E00);
    const std::vector<unsigned char> more = native(0xFFFE);
    two.insert(two.end(), more.begin(), more.end());
    const Read r = read_wide(two);
    EXPECT_EQ(r.ret, 4);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.inc, 0x4E00u);
}

using Utf8ReaderDeathTest = ::testing::Test;

// The engine clears _errno before every read; a read that finds it set was
// called out of order.
TEST_F(Utf8ReaderDeathTest, ReadWithPendingConditionEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const unsigned char in[] = {0x41};
    EXPECT_DEATH(
        {
            conv_state st{};
            st._errno = EILSEQ;
            unsigned int inc = 0;
            (void)utf8_desc.read_char(&st, in, 1, &inc);
        },
        "st != NULL && inbuf != NULL && inbytesleft != 0 && st->_errno == 0.*encodings/UTF-8.*read_utf8_char");
}

}  // namespace

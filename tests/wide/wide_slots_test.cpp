// The wide slots of the BIG5-HKSCS descriptor: a dense value, 4 bytes in the
// machine's byte order, per character.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "hkiconv/icv_module.h"

namespace {

// Checks both directions of the descriptor's wide slots, calling them through two helpers that
// give each call a new state and collect its return value, error and output. Dense values 0 to
// 0x7F stand for themselves and 256 to 20037 for two-byte codes; 128 to 255 and everything above
// 20037 belong to no character. Expected codes come from separate arithmetic here, not from the
// converter. This marker stands for an output the call left alone.
constexpr unsigned int kUntouched = 0xDEADBEEFu;

struct Read {
    int ret;
    int err;
    unsigned int inc;
};

Read read_wide(unsigned int wc, unsigned int avail = 4) {
    unsigned char in[4];
    std::memcpy(in, &wc, 4);
    // A new state per call keeps an error from one call out of the next result.
    conv_state st{};
    unsigned int inc = kUntouched;
    // The buffer holds all four bytes even when avail is smaller, so only avail tells the slot
    // that input is short.
    const int ret = big5hk2008_desc.read_wchar(&st, in, avail, &inc);
    return {ret, st._errno, inc};
}

struct Write {
    int ret;
    int err;
    unsigned int wc;  // the 4 bytes at the output, kUntouched if not written
};

Write write_wide(unsigned int inc, unsigned int room = 4) {
    // The last four bytes are a guard: they must still hold the 0xEE fill after the call.
    unsigned char out[8];
    std::memset(out, 0xEE, sizeof out);
    const unsigned int before = 0xEEEEEEEEu;
    conv_state st{};
    const int ret = big5hk2008_desc.output_wchar(&st, inc, out, room);
    unsigned int wc;
    std::memcpy(&wc, out, 4);
    unsigned int beyond;
    std::memcpy(&beyond, out + 4, 4);
    EXPECT_EQ(beyond, before) << "wrote past its 4 bytes";
    // The fill pattern 0xEEEEEEEE lies far above 20037, so it cannot be confused with a valid
    // dense value.
    return {ret, st._errno, wc == before ? kUntouched : wc};
}

// The inc of a dense value's character, from the numbering itself.
unsigned int inc_of_dense(unsigned int wc) {
    if (wc < 0x80) return wc;
    // Each lead byte from 0x81 covers 157 trails: 63 from 0x40 to 0x7E, then 94 from 0xA1 to 0xFE.
    // For 5751, d is 5495, which is 35 * 157 with remainder 0, giving 0xA440. Values from 128 to
    // 255 would wrap here, so callers must exclude them.
    const unsigned int d = wc - 256;
    const unsigned int r = d % 157;
    return ((0x81 + d / 157) << 8) | (r < 63 ? 0x40 + r : 0xA1 + r - 63);
}

TEST(WideSlots, ReadEveryValue) {
    int failures = 0;
    for (unsigned int wc = 0; wc < 30000; ++wc) {
        const Read r = read_wide(wc);
        const bool is_char = wc < 0x80 || (wc >= 256 && wc <= 20037);
        // A value without a character still consumes its 4 bytes, but reports EILSEQ and leaves
        // inc unwritten.
        const bool ok = r.ret == 4 && (is_char ? (r.err == 0 && r.inc == inc_of_dense(wc))
                                               : (r.err == EILSEQ && r.inc == kUntouched));
        // Every failure is counted, but only the first 19 are printed.
        if (!ok && ++failures < 20) ADD_FAILURE() << wc << ": " << r.ret << ' ' << r.err << ' ' << r.inc;
    }
    EXPECT_EQ(failures, 0);
}

TEST(WideSlots, ReadNamedCases) {
    const struct {
        unsigned int wc, avail;
        Read want;
    } cases[] = {
        {0x41, 3, {0, EINVAL, kUntouched}},
        {0x41, 1, {0, EINVAL, kUntouched}},
        {0, 4, {4, 0, 0}},
        {5751, 4, {4, 0, 0xA440}},
        {200, 4, {4, EILSEQ, kUntouched}},
        // the composed characters keep their codes in the wide form
        {1389, 4, {4, 0, 0x8862}},
        {0xFFFFFFFFu, 4, {4, EILSEQ, kUntouched}},
        {0x80000000u, 4, {4, EILSEQ, kUntouched}},
    };
    for (const auto &c : cases) {
        const Read r = read_wide(c.wc, c.avail);
        EXPECT_EQ(r.ret, c.want.ret) << c.wc;
        EXPECT_EQ(r.err, c.want.err) << c.wc;
        EXPECT_EQ(r.inc, c.want.inc) << c.wc;
    }
}

TEST(WideSlots, WriteEveryCharacterBackToItsValue) {
    int failures = 0;
    for (unsigned int wc = 0; wc <= 20037; ++wc) {
        if (wc >= 0x80 && wc < 256) continue;
        const Write w = write_wide(inc_of_dense(wc));
        if ((w.ret != 4 || w.err != 0 || w.wc != wc) && ++failures < 20)
            ADD_FAILURE() << wc << ": " << w.ret << ' ' << w.wc;
    }
    EXPECT_EQ(failures, 0);
}

TEST(WideSlots, WriteNamedCases) {
    const struct {
        unsigned int inc, room;
        Write want;
    } cases[] = {
        {0xA440, 3, {0, E2BIG, kUntouched}},
        {0x41, 0, {0, E2BIG, kUntouched}},
        {0xA440, 4, {4, 0, 5751}},
        {0, 4, {4, 0, 0}},
        {0xFFFF0002, 4, {4, 0, 1389}},
    };
    for (const auto &c : cases) {
        const Write w = write_wide(c.inc, c.room);
        EXPECT_EQ(w.ret, c.want.ret) << std::hex << c.inc;
        EXPECT_EQ(w.err, c.want.err) << std::hex << c.inc;
        EXPECT_EQ(w.wc, c.want.wc) << std::hex << c.inc;
    }
}

// Every private code is written as the dense value of its BIG5-HKSCS code.
TEST(WideSlots, PrivateCodesAsTheirBig5Codes) {
    for (const code_pair &p : pinc_hkscs2008_tab) {
        unsigned char mb[2] = {static_cast<unsigned char>(p.value >> 8), static_cast<unsigned char>(p.value)};
        const Write w = write_wide(p.key);
        EXPECT_EQ(w.ret, 4);
        // The constants differ by 34, the size of the trail gap 0x7F to 0xA0. For 0x8140, 129 *
        // 157 + 64 - 20061 is 256, the first two-byte value.
        EXPECT_EQ(w.wc, (mb[0] * 157u + mb[1] - (mb[1] <= 0x7E ? 20061u : 20095u))) << std::hex << p.key;
    }
}

// Values that no character has are written as nothing at all, without a
// condition that would stop the conversion, and without touching errno.
TEST(WideSlots, IncsThatAreNoCharacterWriteNothing) {
    // These include trails just outside both ranges, a lead below 0x81 and values longer than two
    // bytes.
    for (unsigned int inc : {0xFFFF0004u, 0xFFFFFFFEu, 0x80u, 0xFFu, 0x8140u - 1, 0x817Fu, 0x81A0u, 0x4100u,
                             0xA440A4u, 0x41414141u}) {
        errno = 0;
        const Write w = write_wide(inc);
        EXPECT_EQ(w.ret, 0) << std::hex << inc;
        EXPECT_EQ(w.err, 0) << std::hex << inc;
        EXPECT_EQ(w.wc, kUntouched) << std::hex << inc;
        EXPECT_EQ(errno, 0) << std::hex << inc;
    }
}

}  // namespace

// The exported dense-value functions, exhaustively: every byte, every pair
// of a lead byte with any second byte, every value up past the last one.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "encodings/BIG5-HKSCS2008_dense.h"


namespace {

// Put into errno before a call, so that an errno left alone can be told from one set to EILSEQ or
// cleared to 0.
constexpr int kErrnoSentinel = 12345;
constexpr unsigned int kUntouched = 0xDEADBEEFu;

bool is_lead(unsigned int b) { return b >= 0x81 && b <= 0xFE; }
// Two runs of 63 and 94 bytes, 157 in all; the gap from 0x7F to 0xA0 is 34 bytes wide.
bool is_trail(unsigned int b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE); }

// The numbering in its closed form, written apart from the implementation's
// block arithmetic.
unsigned int closed_form(unsigned int lead, unsigned int trail) {
    // Holds for well-formed pairs only. The first pair, 0x81 0x40, gives 129 * 157 + 64 - 20061 =
    // 256. The second constant is 34 larger to close the gap in the trail bytes: after 0x81, 0x7E
    // gives 318 and 0xA1 follows with 319.
    return trail <= 0x7E ? lead * 157 + trail - 20061 : lead * 157 + trail - 20095;
}

struct Mb {
    int ret;
    int err;
    unsigned int wc;
};

Mb mbtowc(const unsigned char *s, unsigned int n, bool with_pwc = true) {
    unsigned int wc = kUntouched;
    errno = kErrnoSentinel;
    const int ret = __mbtowc_dense_big5hk(nullptr, with_pwc ? &wc : nullptr,
                                          reinterpret_cast<const char *>(s), n);
    return {ret, errno, wc};
}

TEST(DenseMbToWc, EverySingleByte) {
    for (unsigned int b = 0; b < 256; ++b) {
        const unsigned char s[1] = {static_cast<unsigned char>(b)};
        const Mb r = mbtowc(s, 1);
        if (b < 0x80) {
            // A NUL byte is a character of its own, stored as 0, but it is reported with 0 and not
            // 1.
            EXPECT_EQ(r.ret, b == 0 ? 0 : 1) << b;
            EXPECT_EQ(r.wc, b) << b;
            EXPECT_EQ(r.err, kErrnoSentinel) << b;
        } else if (is_lead(b)) {
            // cut off after the lead byte: incomplete, errno left alone
            EXPECT_EQ(r.ret, -1) << b;
            EXPECT_EQ(r.err, kErrnoSentinel) << b;
            EXPECT_EQ(r.wc, kUntouched) << b;
        } else {
            // Only 0x80 and 0xFF come here. The return value is the same -1 as for a lone lead
            // byte; errno alone tells illegal from incomplete.
            EXPECT_EQ(r.ret, -1) << b;
            EXPECT_EQ(r.err, EILSEQ) << b;
            EXPECT_EQ(r.wc, kUntouched) << b;
        }
    }
}

TEST(DenseMbToWc, EveryLeadWithEverySecondByte) {
    // A set drops duplicates, so its size below also proves that no two pairs share a value.
    std::set<unsigned int> values;
    int failures = 0;
    for (unsigned int l = 0x81; l <= 0xFE; ++l) {
        for (unsigned int t = 0; t < 256; ++t) {
            const unsigned char s[3] = {static_cast<unsigned char>(l), static_cast<unsigned char>(t), 0x41};
            // a third byte shows that the function stops after two
            const Mb r = mbtowc(s, 3);
            const Mb bare = mbtowc(s, 3, false);
            const bool ok = is_trail(t) ? (r.ret == 2 && r.wc == closed_form(l, t) && r.err == kErrnoSentinel)
                                        : (r.ret == -1 && r.err == EILSEQ && r.wc == kUntouched);
            // without a place for the value: the same answer, nothing stored
            const bool same = bare.ret == r.ret && bare.err == r.err && bare.wc == kUntouched;
            if (!ok || !same) {
                if (++failures < 20)
                    ADD_FAILURE() << std::hex << l << ' ' << t << ": ret " << r.ret << " wc " << r.wc
                                  << " errno " << std::dec << r.err;
            }
            if (r.ret == 2) values.insert(r.wc);
        }
    }
    EXPECT_EQ(failures, 0);
    // 126 lead bytes x 157 trail bytes, numbered densely from 256 to 20,037
    EXPECT_EQ(values.size(), 19782u);
    // With 19782 distinct values, a smallest of 256 and a largest of 20037 leave no gap: 20037 -
    // 256 + 1 = 19782.
    EXPECT_EQ(*values.begin(), 256u);
    EXPECT_EQ(*values.rbegin(), 20037u);
}

// Fixed numbers, so that a mistake in closed_form() cannot hide one in the function. For 0x88 0x62
// the sum is 136 * 157 + 98 - 20061 = 1389; 0x81 0xFE and 0x82 0x40 show the step from one lead
// byte to the next, 412 to 413.
TEST(DenseMbToWc, ValuesOfNamedCharacters) {
    const struct {
        unsigned char b0, b1;
        unsigned int wc;
    } cases[] = {
        {0x81, 0x40, 256},  {0x81, 0x7E, 318},  {0x81, 0xA1, 319},   {0x81, 0xFE, 412},
        {0x82, 0x40, 413},  {0x88, 0x62, 1389}, {0xA4, 0x40, 5751},  {0xFE, 0xFE, 20037},
    };
    for (const auto &c : cases) {
        const unsigned char s[2] = {c.b0, c.b1};
        const Mb r = mbtowc(s, 2);
        EXPECT_EQ(r.ret, 2);
        EXPECT_EQ(r.wc, c.wc) << std::hex << unsigned{c.b0} << ' ' << unsigned{c.b1};
    }
}

TEST(DenseMbToWc, NullBytesAndEmptyInput) {
    unsigned int wc = kUntouched;
    errno = kErrnoSentinel;
    EXPECT_EQ(__mbtowc_dense_big5hk(nullptr, &wc, nullptr, 2), 0);
    EXPECT_EQ(wc, kUntouched);
    EXPECT_EQ(errno, kErrnoSentinel);
    // With no bytes to read the answer is "incomplete" for each of these, even for 0x80, which is
    // illegal when n is 1: the byte is not judged.
    for (unsigned char b : {0x41, 0x80, 0xA4}) {
        const unsigned char s[1] = {b};
        const Mb r = mbtowc(s, 0);
        EXPECT_EQ(r.ret, -1);
        EXPECT_EQ(r.wc, kUntouched);
        EXPECT_EQ(r.err, kErrnoSentinel);
    }
    // the handle is not looked at
    int dummy = 0;
    const unsigned char s[2] = {0xA4, 0x40};
    EXPECT_EQ(__mbtowc_dense_big5hk(&dummy, &wc, reinterpret_cast<const char *>(s), 2), 2);
    EXPECT_EQ(wc, 5751u);
}

TEST(DenseWcToMb, EveryValueUpPastTheLast) {
    int failures = 0;
    unsigned int written_pairs = 0;
    // Going past 65536 catches a value cut to 16 bits: 65601 would then come out as 0x41.
    for (unsigned int wc = 0; wc < 70000; ++wc) {
        // The filler shows which bytes were written; s[2] must survive in each case, as at most
        // two bytes may be stored.
        unsigned char s[3] = {0xEE, 0xEE, 0xEE};
        errno = kErrnoSentinel;
        const int ret = __wctomb_dense_big5hk(nullptr, reinterpret_cast<char *>(s), wc);
        bool ok = errno == kErrnoSentinel && s[2] == 0xEE;
        if (wc <= 0x7F) {
            ok = ok && ret == 1 && s[0] == wc && s[1] == 0xEE;
        } else if (wc < 256 || wc > 20037) {
            ok = ok && ret == -1 && s[0] == 0xEE && s[1] == 0xEE;
        } else {
            // the bytes must be a well-formed pair that numbers back to wc
            ok = ok && ret == 2 && is_lead(s[0]) && is_trail(s[1]) && closed_form(s[0], s[1]) == wc;
            ++written_pairs;
        }
        if (!ok && ++failures < 20)
            ADD_FAILURE() << wc << ": ret " << ret << " bytes " << std::hex << unsigned{s[0]} << ' '
                          << unsigned{s[1]};
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(written_pairs, 19782u);
}

TEST(DenseWcToMb, ValuesThatStandForNothing) {
    // The edges of the two ranges without characters, then values with high bits set. The refusal
    // leaves errno alone, unlike the EILSEQ of the other direction.
    for (unsigned int wc : {128u, 200u, 255u, 20038u, 0x10000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFF0002u,
                            0xFFFFFFFFu}) {
        unsigned char s[2] = {0xEE, 0xEE};
        errno = kErrnoSentinel;
        EXPECT_EQ(__wctomb_dense_big5hk(nullptr, reinterpret_cast<char *>(s), wc), -1) << wc;
        EXPECT_EQ(errno, kErrnoSentinel) << wc;
        EXPECT_EQ(s[0], 0xEE);
        EXPECT_EQ(s[1], 0xEE);
    }
    // A null destination gives 0 before the value is judged: 128 would otherwise give -1.
    EXPECT_EQ(__wctomb_dense_big5hk(nullptr, nullptr, 0x41), 0);
    EXPECT_EQ(__wctomb_dense_big5hk(nullptr, nullptr, 128), 0);
    unsigned char nul = 0xEE;
    // Writing NUL returns 1, while reading it returns 0.
    EXPECT_EQ(__wctomb_dense_big5hk(nullptr, reinterpret_cast<char *>(&nul), 0), 1);
    EXPECT_EQ(nul, 0);
}

TEST(Dense, EveryCharacterRoundTrips) {
    int failures = 0;
    for (unsigned int b = 0; b < 0x80; ++b) {
        const unsigned char in[1] = {static_cast<unsigned char>(b)};
        const Mb r = mbtowc(in, 1);
        unsigned char out[2] = {0xEE, 0xEE};
        // For b = 0 the read returns 0 but still stores the value 0, so the write can go by r.wc
        // alone.
        const int n = __wctomb_dense_big5hk(nullptr, reinterpret_cast<char *>(out), r.wc);
        if (n != 1 || out[0] != b) ++failures;
    }
    for (unsigned int l = 0x81; l <= 0xFE; ++l)
        for (unsigned int t = 0; t < 256; ++t) {
            if (!is_trail(t)) continue;
            const unsigned char in[2] = {static_cast<unsigned char>(l), static_cast<unsigned char>(t)};
            const Mb r = mbtowc(in, 2);
            // 0 is neither a lead nor a trail byte, so a byte left unwritten cannot pass for a
            // right one.
            unsigned char out[2] = {0, 0};
            const int n = __wctomb_dense_big5hk(nullptr, reinterpret_cast<char *>(out), r.wc);
            if (n != 2 || out[0] != l || out[1] != t) ++failures;
        }
    EXPECT_EQ(failures, 0);
}

// A caller outside the module reaches both functions by name, and they are
// the functions tested above.
TEST(Dense, ExportedFromTheModule) {
    void *h = dlopen(HKICONV_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto *to_wc = reinterpret_cast<decltype(&__mbtowc_dense_big5hk)>(dlsym(h, "__mbtowc_dense_big5hk"));
    auto *to_mb = reinterpret_cast<decltype(&__wctomb_dense_big5hk)>(dlsym(h, "__wctomb_dense_big5hk"));
    ASSERT_NE(to_wc, nullptr);
    ASSERT_NE(to_mb, nullptr);
    unsigned int wc = 0;
    EXPECT_EQ(to_wc(nullptr, &wc, "\x88\x62", 2), 2);
    EXPECT_EQ(wc, 1389u);
    char mb[2] = {};
    EXPECT_EQ(to_mb(nullptr, mb, 20037), 2);
    // mb has room for the pair only and no terminator, so the length is given.
    EXPECT_EQ(std::string(mb, 2), "\xFE\xFE");
    dlclose(h);
}

}  // namespace

// The operations of the two encodings as the engine reaches them, through
// the slots of big5hk2008_desc and utf8_desc, and the shared helpers of
// encodings/encoding_common.h; then the engine's output stage and its
// held-incs conversion, with recording descriptors where the fault would
// otherwise be invisible.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encodings/encoding_common.h"
#include "generic_iconv/generic_iconv.h"
#include "hkiconv/icv_module.h"
#include "support/test_support.h"

namespace {

// Preloaded into output variables so that a call which stores nothing can be told from one which
// stores zero. The tables below also use it as the expected inc of a refused read, so it must stay
// a value that no case expects as a real result.
constexpr unsigned kSentinel = 0xDEADBEEF;

// Takes an explicit length because the outputs compared here may hold NUL bytes, at which a
// conversion from a plain C string would stop.
std::string bytes(const unsigned char *p, std::size_t n) {
    return std::string(reinterpret_cast<const char *>(p), n);
}

// ---------------------------------------------------------------------------
// BIG5-HKSCS reader.

struct ReadCase {
    // Inputs holding a NUL are built with an explicit count; a bare literal would be cut there and
    // the reader would be given fewer bytes than the case means.
    std::string in;
    // A positive return is the byte count of a character or of an illegal sequence alike, and 0
    // means the input ends too early. The return alone therefore does not tell success from
    // failure: "\x7F" and "\xA4\x7F" both give 1, and only the error field separates them.
    int ret;
    int error;
    unsigned inc;  // kSentinel: nothing stored
};

TEST(Big5Reader, ByteCountsIncsAndConditions) {
    // Four codes come back as private values from 0xFFFF0000 up instead of lead << 8 | trail:
    // 88A3, 88A5, 8862 and 8864, in the order of their private codes. Their neighbours 8863 and
    // 8866 keep the ordinary form, which pins the exception to exact codes rather than to a range.
    const ReadCase cases[] = {
        {std::string("\0", 1), 1, 0, 0x00},
        {"\x7F", 1, 0, 0x7F},
        {"A\xA1", 1, 0, 0x41},             // only the first byte is taken
        {"\xA4\x40", 2, 0, 0xA440},
        {"\xFE\xFE", 2, 0, 0xFEFE},
        {"\x81\x40", 2, 0, 0x8140},        // well-formed, the mapping rejects it later
        {"\xA3\xE1", 2, 0, 0xA3E1},
        {"\x88\x62", 2, 0, 0xFFFF0002},
        {"\x88\x64", 2, 0, 0xFFFF0003},
        {"\x88\xA3", 2, 0, 0xFFFF0000},
        {"\x88\xA5", 2, 0, 0xFFFF0001},
        {"\x88\x66", 2, 0, 0x8866},
        {"\x88\x63", 2, 0, 0x8863},
        {"\xA4\x40\x41", 2, 0, 0xA440},
        {"\xA1\x7E", 2, 0, 0xA17E},        // edges of the trail ranges
        {"\xA1\xA1", 2, 0, 0xA1A1},
        {"\x80", 1, EILSEQ, kSentinel},
        {"\x80\x40", 1, EILSEQ, kSentinel},
        {"\xFF\xA1\x40", 1, EILSEQ, kSentinel},
        {"\xA1", 0, EINVAL, kSentinel},
        {"\x81", 0, EINVAL, kSentinel},
        {"\xFE", 0, EINVAL, kSentinel},
        // A lead byte before an ASCII byte that is no trail byte is illegal
        // by itself; a byte from 0x80 up goes with it.
        {"\xA4\x7F", 1, EILSEQ, kSentinel},
        {"\xA4\x20", 1, EILSEQ, kSentinel},
        {"\xA4\x0A", 1, EILSEQ, kSentinel},
        {"\xA4\x3F", 1, EILSEQ, kSentinel},
        {std::string("\xA4\0", 2), 1, EILSEQ, kSentinel},
        {"\xA4\xA0", 2, EILSEQ, kSentinel},
        {"\xA4\xFF", 2, EILSEQ, kSentinel},
        {"\xA4\x80", 2, EILSEQ, kSentinel},
        {"\xA4\x81", 2, EILSEQ, kSentinel},  // a lead byte is no trail byte
    };
    for (const ReadCase &c : cases) {
        // A fresh state for each case, so that an error left by one row cannot satisfy or spoil
        // the check of the next.
        conv_state st{};
        unsigned inc = kSentinel;
        const int ret = big5hk2008_desc.read_char(
            &st, reinterpret_cast<const unsigned char *>(c.in.data()),
            static_cast<unsigned>(c.in.size()), &inc);
        EXPECT_EQ(ret, c.ret) << hktest::hex(c.in);
        EXPECT_EQ(st._errno, c.error) << hktest::hex(c.in);
        EXPECT_EQ(inc, c.inc) << std::hex << hktest::hex(c.in);
    }
}

// A lead byte reads only the byte count it is given, even when the memory
// after it holds a valid trail byte.
TEST(Big5Reader, LooksNoFurtherThanTheCount) {
    const unsigned char in[] = {0xA4, 0x40};
    conv_state st{};
    unsigned inc = kSentinel;
    EXPECT_EQ(big5hk2008_desc.read_char(&st, in, 1, &inc), 0);
    EXPECT_EQ(st._errno, EINVAL);
    EXPECT_EQ(inc, kSentinel);
    // The state is reused, so the error is cleared by hand. inc still holds the sentinel from the
    // refused read, which proves that 0xA440 comes from the second call.
    st._errno = 0;
    EXPECT_EQ(big5hk2008_desc.read_char(&st, in, 2, &inc), 2);
    EXPECT_EQ(inc, 0xA440u);
}

// Every lead byte with every second byte: a trail byte makes a character of
// two bytes, an ASCII byte outside the trail ranges leaves the lead byte
// illegal by itself, anything else makes an illegal pair of two bytes.
TEST(Big5Reader, EveryLeadWithEverySecondByte) {
    // Runs 126 lead bytes against 256 second bytes, 32256 pairs in all. The checks are ASSERTs so
    // that a broken range stops at its first pair, whose two bytes are in the message, instead of
    // flooding the log.
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
        for (unsigned second = 0; second <= 0xFF; ++second) {
            const unsigned char in[] = {static_cast<unsigned char>(lead), static_cast<unsigned char>(second)};
            conv_state st{};
            unsigned inc = kSentinel;
            const int ret = big5hk2008_desc.read_char(&st, in, 2, &inc);
            const bool trail = (second >= 0x40 && second <= 0x7E) || (second >= 0xA1 && second <= 0xFE);
            // The condition groups as (trail || second >= 0x80) ? 2 : 1. After lead A4, second
            // byte 40 gives 2 as a character, 80 gives 2 as an illegal pair, and 7F gives 1, so
            // the 7F stays in the input to be read as a character of its own.
            ASSERT_EQ(ret, trail || second >= 0x80 ? 2 : 1) << std::hex << lead << " " << second;
            if (trail) {
                ASSERT_EQ(st._errno, 0) << std::hex << lead << " " << second;
                const unsigned code = lead << 8 | second;
                // The four codes that the reader turns into private values. Here they are held
                // only to lie at or above ICV_PINC_BASE; which value belongs to which code is
                // fixed by the table in ByteCountsIncsAndConditions.
                const bool composed = code == 0x8862 || code == 0x8864 || code == 0x88A3 || code == 0x88A5;
                if (!composed) ASSERT_EQ(inc, code);
                else ASSERT_GE(inc, ICV_PINC_BASE);
            } else {
                ASSERT_EQ(st._errno, EILSEQ) << std::hex << lead << " " << second;
                ASSERT_EQ(inc, kSentinel);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// BIG5-HKSCS writer.

TEST(Big5Writer, WritesIncsAndPrivateCodes) {
    struct Case {
        unsigned inc;
        unsigned room;
        int ret;
        std::string out;
        int error;
    };
    // The room needed follows from the bytes written, not from the size of the inc: the private
    // code 0xFFFF0001 needs two bytes, so a room of 1 ends in E2BIG just as it does for 0xA440.
    // Inc 0 is an ordinary character and writes one NUL byte.
    const Case cases[] = {
        {0xFFFF0000, 8, 2, "\x88\xA3", 0}, {0xFFFF0001, 8, 2, "\x88\xA5", 0},
        {0xFFFF0002, 8, 2, "\x88\x62", 0}, {0xFFFF0003, 8, 2, "\x88\x64", 0},
        {0x41, 8, 1, "A", 0},              {0, 1, 1, std::string("\0", 1), 0},
        {0xA440, 2, 2, "\xA4\x40", 0},     {0xA440, 1, 0, "", E2BIG},
        {0x41, 0, 0, "", E2BIG},           {0xFFFF0001, 1, 0, "", E2BIG},
    };
    for (const Case &c : cases) {
        conv_state st{};
        unsigned char out[8];
        // The fill byte makes stray writes visible. The loop at the end of the case checks every
        // byte behind the returned count, and after a refused write that is the whole buffer.
        std::memset(out, 0x5A, sizeof out);
        const int ret = big5hk2008_desc.output_char(&st, c.inc, out, c.room);
        EXPECT_EQ(ret, c.ret) << std::hex << c.inc;
        EXPECT_EQ(st._errno, c.error) << std::hex << c.inc;
        // A negative return is taken as zero here, because casting it to size_t would make the
        // copy run far beyond the eight bytes of out.
        EXPECT_EQ(hktest::hex(bytes(out, ret > 0 ? static_cast<std::size_t>(ret) : 0)), hktest::hex(c.out));
        for (std::size_t i = static_cast<std::size_t>(ret > 0 ? ret : 0); i < sizeof out; ++i)
            EXPECT_EQ(out[i], 0x5A) << std::hex << "inc " << c.inc << " wrote past its count";
    }
}

// ---------------------------------------------------------------------------
// BIG5-HKSCS mapping.

TEST(Big5Mapping, IncToUcs4) {
    struct Case {
        unsigned inc;
        unsigned ucs4;  // 0 with mapped false: no value
        // Needed as a field of its own because U+0000 is a valid result: inc 0x00 maps to 0, so a
        // zero in ucs4 cannot stand for a missing mapping.
        bool mapped;
    };
    // The mapping is not one to one: A2A4 and F9F9 both give U+2550, so the code cannot be
    // recovered from the code point. A15A gives U+FFFD and still counts as mapped, while private
    // codes pass through as they are.
    const Case cases[] = {
        {0x41, 0x41, true},          {0x00, 0x00, true},          {0x7F, 0x7F, true},
        {0xA140, 0x3000, true},      {0xA440, 0x4E00, true},      {0x8740, 0x43F0, true},
        {0xFEFE, 0x79D4, true},      {0xA15A, 0xFFFD, true},      {0x8862, 0xF325, true},
        {0xA2A4, 0x2550, true},      {0xF9F9, 0x2550, true},      {0x87DC, 0x2ADFF, true},
        {0xFFFF0000, 0xFFFF0000, true}, {0xFFFF0002, 0xFFFF0002, true},
        {0xFFFF0003, 0xFFFF0003, true},
        // Four bytes whose first is not ASCII are looked up by the first two.
        {0xA4400000, 0x4E00, true},  {0xA440FFFF, 0x4E00, true},
        {0xA3E1, 0, false},          {0xC8A5, 0, false},          {0x8766, 0, false},
        {0x8140, 0, false},          {0x86FE, 0, false},          {0xA3E10000, 0, false},
    };
    for (const Case &c : cases) {
        unsigned ucs4[2] = {kSentinel, kSentinel};
        // No length can be -7, so the value shows whether the call stored one. A failed lookup
        // must leave both the length and the code point untouched.
        int len = -7;
        const int ret = big5hk2008_desc.inc_to_ucs4(ucs4, &len, c.inc);
        if (c.mapped) {
            EXPECT_EQ(ret, 4) << std::hex << c.inc;
            EXPECT_EQ(len, 4) << std::hex << c.inc;
            EXPECT_EQ(ucs4[0], c.ucs4) << std::hex << c.inc;
        } else {
            // Any value from zero down counts as a refusal; callers should test the sign and not
            // one particular number.
            EXPECT_LE(ret, 0) << std::hex << c.inc;
            EXPECT_EQ(len, -7) << std::hex << c.inc;
            EXPECT_EQ(ucs4[0], kSentinel) << std::hex << c.inc;
        }
        EXPECT_EQ(ucs4[1], kSentinel) << std::hex << c.inc << " wrote a second code point";
    }
}

TEST(Big5Mapping, Ucs4ToInc) {
    struct Case {
        unsigned ucs4;
        int ret;
        unsigned inc;
    };
    // In this direction ASCII and the private code pass, and the rest is refused. U+4E00 has no
    // inc here although A440 maps to it the other way round, and U+FFFD is refused too, so neither
    // could serve as replacement text for this target.
    const Case cases[] = {
        {0x41, 4, 0x41},   {0x00, 4, 0x00},     {0x7F, 4, 0x7F},       {0xFFFF0001, 4, 0xFFFF0001},
        {0x4E00, 0, kSentinel}, {0x80, 0, kSentinel}, {0xFFFD, 0, kSentinel}, {0x3000, 0, kSentinel},
    };
    for (const Case &c : cases) {
        unsigned inc = kSentinel;
        const unsigned u = c.ucs4;
        // The last argument is a length in bytes, so 4 stands for one code point.
        const int ret = big5hk2008_desc.ucs4_to_inc(&inc, &u, 4);
        // Folds the return into 4 or 0, so that zero and negative refusals compare alike. The
        // stored inc, checked next, shows whether anything was written.
        EXPECT_EQ(ret > 0 ? 4 : 0, c.ret) << std::hex << c.ucs4;
        EXPECT_EQ(inc, c.inc) << std::hex << c.ucs4;
    }
}

// ---------------------------------------------------------------------------
// Shared helpers.

TEST(EncodingCommon, IncToMbAndBack) {
    struct Case {
        unsigned inc;
        std::string mb;
    };
    // The bytes come highest first without leading zero bytes, but at least one byte is written: 0
    // becomes 00 and 0x10000 becomes 01 00 00. The rows sit on both sides of each change of
    // length, such as 0xFF with one byte and 0x100 with two.
    const Case cases[] = {
        {0, std::string("\0", 1)},
        {0x41, "A"},
        {0xFF, "\xFF"},
        {0x100, std::string("\x01\0", 2)},
        {0xA440, "\xA4\x40"},
        {0x10000, std::string("\x01\0\0", 3)},
        {0xFF0000, std::string("\xFF\0\0", 3)},
        {0x01000000, std::string("\x01\0\0\0", 4)},
        {0xFFFF0002, std::string("\xFF\xFF\0\x02", 4)},
        {0xFFFFFFFF, "\xFF\xFF\xFF\xFF"},
    };
    for (const Case &c : cases) {
        unsigned char mb[4] = {0x5A, 0x5A, 0x5A, 0x5A};
        unsigned len = 99;
        hkiconv::inc_to_mb(mb, &len, c.inc);
        // The length is capped at 4 for the comparison so that a wrong count, or the 99 it starts
        // with, does not read past mb. The next check then reports the count itself.
        EXPECT_EQ(hktest::hex(bytes(mb, len <= 4 ? len : 4)), hktest::hex(c.mb)) << std::hex << c.inc;
        EXPECT_EQ(len, c.mb.size()) << std::hex << c.inc;
        EXPECT_EQ(hkiconv::mb_to_inc(reinterpret_cast<const unsigned char *>(c.mb.data()),
                                     static_cast<unsigned>(c.mb.size())),
                  c.inc);
    }
    const unsigned char any[] = {0xA4};
    EXPECT_EQ(hkiconv::mb_to_inc(any, 0), 0u);
}

TEST(EncodingCommon, Binsearch) {
    // An empty or negative count is answered with -1, even for a key the table does hold, so
    // callers may pass a length of zero without a test of their own.
    EXPECT_EQ(hkiconv::binsearch(0x8862, hkscs2008_pinc_tab, 0), -1);
    EXPECT_EQ(hkiconv::binsearch(0x8862, hkscs2008_pinc_tab, -3), -1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(hkiconv::binsearch(hkscs2008_pinc_tab[i].key, hkscs2008_pinc_tab, 4), i);
        EXPECT_EQ(hkiconv::binsearch(pinc_hkscs2008_tab[i].key, pinc_hkscs2008_tab, 4), i);
        // One pair shorter: the last key is no longer in reach.
        EXPECT_EQ(hkiconv::binsearch(hkscs2008_pinc_tab[i].key, hkscs2008_pinc_tab, 3), i < 3 ? i : -1);
    }
    // Keys below, between and above the entries: 0x8863, for example, falls between the neighbours
    // 0x8862 and 0x8864. Each has to end in -1 and not in the index of the nearest entry.
    for (unsigned key : {0u, 0x8861u, 0x8863u, 0x88A4u, 0x88A6u, 0xFFFFFFFFu})
        EXPECT_EQ(hkiconv::binsearch(key, hkscs2008_pinc_tab, 4), -1) << std::hex << key;
    // Keys compare unsigned: the private codes sit above every ordinary key.
    const code_pair mixed[] = {{0x41, 1}, {0x7FFFFFFF, 2}, {0x80000000, 3}, {0xFFFF0000, 4}};
    // Compared as signed numbers, 0x80000000 and 0xFFFF0000 would rank below 0x41. The ascending
    // order that the search depends on would be broken and these keys would be missed.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(hkiconv::binsearch(mixed[i].key, mixed, 4), i);
    // Every key of the big table is found at its own place.
    for (int i = 0; i < 18470; ++i)
        ASSERT_EQ(hkiconv::binsearch(big5hk2008_unicode_tab[i].key, big5hk2008_unicode_tab, 18470), i);
}

TEST(EncodingCommon, PrivateCodeTablesAgreeWithTheCompositionTable) {
    for (int i = 0; i < 4; ++i) {
        const unsigned pinc = pinc_hkscs2008_tab[i].key;
        EXPECT_EQ(pinc, ICV_PINC_BASE + static_cast<unsigned>(i));
        EXPECT_EQ(unicode_comp_hk_tab[i].pinc, pinc);
        // The two tables are sorted by different keys, so the matching row has to be searched for.
        // Private code 0xFFFF0000 belongs to 88A3, for instance, which sorts behind 8862 and 8864
        // and so does not sit in row 0.
        const int back = hkiconv::binsearch(pinc_hkscs2008_tab[i].value, hkscs2008_pinc_tab, 4);
        ASSERT_GE(back, 0);
        EXPECT_EQ(hkscs2008_pinc_tab[back].value, pinc);
        // Each sequence has two code points and its unused slots are zero. Anyone adding a longer
        // sequence must revise these checks together with the table.
        EXPECT_EQ(unicode_comp_hk_tab[i].seq_len, 2u);
        EXPECT_EQ(unicode_comp_hk_tab[i].seq[2], 0u);
        EXPECT_EQ(unicode_comp_hk_tab[i].seq[3], 0u);
    }
}

// Both descriptors apply the same digit rule; the inc is taken whole, so a
// value whose low byte is a digit is no digit.
TEST(EncodingCommon, HexToIntOfBothDescriptors) {
    const std::string upper = "0123456789ABCDEF";
    const std::string lower = "0123456789abcdef";
    for (const encoding_desc *d : {&big5hk2008_desc, &utf8_desc}) {
        ASSERT_NE(d->hex_to_int, nullptr);
        // Goes past one byte on purpose: 0x130 has the low byte of the digit 0 and must still give
        // -1, which a conversion that cut the inc down to a byte would fail.
        for (unsigned v = 0; v <= 0x1FF; ++v) {
            int want = -1;
            for (std::size_t i = 0; i < 16; ++i)
                if (v == static_cast<unsigned char>(upper[i]) || v == static_cast<unsigned char>(lower[i]))
                    want = static_cast<int>(i);
            ASSERT_EQ(d->hex_to_int(v), want) << std::hex << v;
        }
        for (unsigned v : {0xA3B0u, 0x3041u, 0x10030u, 0xFFFF0000u, 0xFFFF0003u, 0xFFFFFFFFu, 0x80000041u})
            EXPECT_EQ(d->hex_to_int(v), -1) << std::hex << v;
        EXPECT_EQ(d->hex_to_int('A'), 10);
        EXPECT_EQ(d->hex_to_int('a'), 10);
        EXPECT_EQ(d->hex_to_int('F'), 15);
        EXPECT_EQ(d->hex_to_int('f'), 15);
    }
}

TEST(Descriptors, SlotsAndTexts) {
    const unsigned il[] = {'I', 'L', '-', '-'};
    const unsigned ni[] = {'N', 'I', '-', '-'};
    for (const encoding_desc *d : {&big5hk2008_desc, &utf8_desc}) {
        // Prefix lengths are in bytes, four units of four bytes each. They are asserted first
        // because the comparisons below read 16 bytes from each prefix and would run past a
        // shorter one.
        ASSERT_EQ(d->illegal_prefix_len, 16u);
        ASSERT_EQ(d->non_id_prefix_len, 16u);
        EXPECT_EQ(std::memcmp(d->illegal_prefix, il, sizeof il), 0);
        EXPECT_EQ(std::memcmp(d->non_id_prefix, ni, sizeof ni), 0);
        ASSERT_EQ(d->non_id_chars_len, 4u);
        // Neither encoding fills these slots, so code that goes through a descriptor has to allow
        // for null here. The output stage tests install hooks of their own to see save and restore
        // being called.
        EXPECT_EQ(d->save_state, nullptr);
        EXPECT_EQ(d->restore_state, nullptr);
        EXPECT_EQ(d->write_reset, nullptr);
        EXPECT_NE(d->read_char, nullptr);
        EXPECT_NE(d->read_wchar, nullptr);
        EXPECT_NE(d->output_char, nullptr);
        EXPECT_NE(d->output_wchar, nullptr);
        EXPECT_NE(d->inc_to_ucs4, nullptr);
        EXPECT_NE(d->ucs4_to_inc, nullptr);
    }
    // The replacement must be something the target can take: the ASCII question mark passes the
    // BIG5-HKSCS ucs4_to_inc, which refuses U+FFFD.
    EXPECT_EQ(big5hk2008_desc.non_id_chars[0], static_cast<unsigned>('?'));
    EXPECT_EQ(utf8_desc.non_id_chars[0], 0xFFFDu);
    EXPECT_EQ(big5hk2008_desc.init_udata, nullptr);
    EXPECT_NE(utf8_desc.init_udata, nullptr);
    // The reverse table maps nothing: its one pair is never matched.
    EXPECT_EQ(unicode_big5hk2008_tab[0].key, 0u);
    EXPECT_EQ(unicode_big5hk2008_tab[0].value, 0u);
}

// ---------------------------------------------------------------------------
// UTF-8 writer.

struct Utf8Form {
    unsigned v;
    std::string out;
};

// Pairs of values on both sides of each change of length, from one byte up to six. The writer
// judges only the size of the value: the surrogate 0xD800 and values above 0x10FFFF get a form
// like any other. Two bytes begin at 0x80, where the bits above the lowest six give C2 and the
// lowest six give 80.
const Utf8Form kUtf8Limits[] = {
    {0x00, std::string("\0", 1)},
    {0x7F, "\x7F"},
    {0x80, "\xC2\x80"},
    {0x7FF, "\xDF\xBF"},
    {0x800, "\xE0\xA0\x80"},
    {0xD800, "\xED\xA0\x80"},
    {0xFFFD, "\xEF\xBF\xBD"},
    {0xFFFF, "\xEF\xBF\xBF"},
    {0x10000, "\xF0\x90\x80\x80"},
    {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    {0x110000, "\xF4\x90\x80\x80"},
    {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
    {0x200000, "\xF8\x88\x80\x80\x80"},
    {0x3FFFFFF, "\xFB\xBF\xBF\xBF\xBF"},
    {0x4000000, "\xFC\x84\x80\x80\x80\x80"},
    {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
};

TEST(Utf8Writer, FormsAtTheRangeLimits) {
    for (const Utf8Form &f : kUtf8Limits) {
        const unsigned need = static_cast<unsigned>(f.out.size());
        for (unsigned room : {need, need + 1, 100u}) {
            conv_state st{};
            unsigned char out[8];
            std::memset(out, 0x5A, sizeof out);
            const int ret = utf8_desc.output_char(&st, f.v, out, room);
            ASSERT_EQ(ret, static_cast<int>(need)) << std::hex << f.v << " room " << room;
            EXPECT_EQ(hktest::hex(bytes(out, need)), hktest::hex(f.out)) << std::hex << f.v;
            // The longest form has six bytes, so this index stays inside the eight-byte buffer. A
            // changed byte means the writer went beyond the count it returned.
            EXPECT_EQ(out[need], 0x5A) << std::hex << f.v;
            EXPECT_EQ(st._errno, 0);
        }
        // One byte short, and no room at all: nothing is written.
        for (unsigned room : {need - 1, 0u}) {
            conv_state st{};
            unsigned char out[8];
            std::memset(out, 0x5A, sizeof out);
            // A form is written whole or not at all. The loop below would catch a lead byte stored
            // before the room was found too small.
            EXPECT_EQ(utf8_desc.output_char(&st, f.v, out, room), 0) << std::hex << f.v << " room " << room;
            EXPECT_EQ(st._errno, E2BIG) << std::hex << f.v;
            for (unsigned char b : out) EXPECT_EQ(b, 0x5A) << std::hex << f.v << " room " << room;
        }
    }
}

// Each value of the first planes and every power-of-two neighbourhood up to
// 31 bits, against the independent encoder of the test support library.
TEST(Utf8Writer, AgreesWithAnIndependentEncoder) {
    std::vector<unsigned> values;
    // Covers 196608 values in a row, the surrogates among them. Beyond that, only 64 values on
    // each side of every power of two are tried, since that is where lengths change and bits carry
    // over into the next byte.
    for (unsigned v = 0; v < 0x30000; ++v) values.push_back(v);
    for (unsigned bit = 16; bit < 31; ++bit)
        for (unsigned d = 0; d < 64; ++d) {
            values.push_back((1u << bit) + d);
            values.push_back((1u << bit) - 1 - d);
        }
    // The loop above ends with bit 30, so the largest value that has a form is added by hand.
    values.push_back(0x7FFFFFFF);
    for (unsigned v : values) {
        conv_state st{};
        unsigned char out[8];
        const int ret = utf8_desc.output_char(&st, v, out, sizeof out);
        ASSERT_GT(ret, 0) << std::hex << v;
        ASSERT_EQ(bytes(out, static_cast<std::size_t>(ret)), hktest::utf8(v)) << std::hex << v;
    }
}

// Values from 0x80000000 up have no form: nothing is written and nothing is
// reported, whatever the room.
TEST(Utf8Writer, ValuesWithoutAFormWriteNothing) {
    // Room 0 is among the cases because the missing form must win over the missing room. E2BIG
    // asks the caller for a larger buffer, and no buffer would help with these values.
    for (unsigned v : {0x80000000u, 0xFFFF0000u, 0xFFFF0002u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        for (unsigned room : {0u, 1u, 6u, 100u}) {
            conv_state st{};
            st._errno = EINVAL;  // left as it was
            unsigned char out[8];
            std::memset(out, 0x5A, sizeof out);
            EXPECT_EQ(utf8_desc.output_char(&st, v, out, room), 0) << std::hex << v;
            EXPECT_EQ(st._errno, EINVAL) << std::hex << v << " room " << room;
            for (unsigned char b : out) EXPECT_EQ(b, 0x5A) << std::hex << v;
        }
    }
}

TEST(Utf8Writer, WideFormCopiesTheValue) {
    ASSERT_NE(utf8_desc.output_wchar, nullptr);
    conv_state st{};
    unsigned char out[8];
    std::memset(out, 0x5A, sizeof out);
    // Three free bytes are one too few for the four-byte unit. The value is one that output_char
    // refuses, so the successful call below also shows that the wide form applies no range check.
    EXPECT_EQ(utf8_desc.output_wchar(&st, 0xFFFF0002, out, 3), 0);
    EXPECT_EQ(st._errno, E2BIG);
    EXPECT_EQ(out[0], 0x5A);
    st._errno = 0;
    EXPECT_EQ(utf8_desc.output_wchar(&st, 0xFFFF0002, out, 4), 4);
    unsigned v = 0;
    // Read back with memcpy, so the check expects the byte order of the machine and needs no
    // aligned buffer.
    std::memcpy(&v, out, 4);
    EXPECT_EQ(v, 0xFFFF0002u);
    EXPECT_EQ(out[4], 0x5A);
}

TEST(Utf8Mapping, IdentityBothWays) {
    for (unsigned v : {0u, 0x41u, 0x4E00u, 0xFFFDu, 0x2F9D4u, 0x7FFFFFFFu, 0xFFFF0000u, 0xFFFF0002u}) {
        unsigned ucs4 = kSentinel;
        int len = -7;
        EXPECT_EQ(utf8_desc.inc_to_ucs4(&ucs4, &len, v), 4) << std::hex << v;
        EXPECT_EQ(ucs4, v);
        EXPECT_EQ(len, 4);
        unsigned inc[2] = {kSentinel, kSentinel};
        EXPECT_EQ(utf8_desc.ucs4_to_inc(inc, &v, 4), 4) << std::hex << v;
        EXPECT_EQ(inc[0], v);
        EXPECT_EQ(inc[1], kSentinel);
    }
    unsigned ucs4 = kSentinel;
    int len = -7;
    // ICV_NO_CHAR is the exception to the identity: it is refused with -1 and neither the code
    // point nor the length is stored.
    EXPECT_EQ(utf8_desc.inc_to_ucs4(&ucs4, &len, ICV_NO_CHAR), -1);
    EXPECT_EQ(ucs4, kSentinel);
    EXPECT_EQ(len, -7);
}

// The replacement text of the target becomes exactly one inc, which the
// writer turns into EF BF BD.
TEST(Utf8Mapping, ReplacementTextIsOneIncWrittenAsEFBFBD) {
    unsigned inc[2] = {kSentinel, kSentinel};
    ASSERT_EQ(utf8_desc.ucs4_to_inc(inc, utf8_desc.non_id_chars, 4), 4);
    EXPECT_EQ(inc[1], kSentinel);
    conv_state st{};
    unsigned char out[4];
    ASSERT_EQ(utf8_desc.output_char(&st, inc[0], out, sizeof out), 3);
    EXPECT_EQ(bytes(out, 3), "\xEF\xBF\xBD");
}

// The scratch is made once and a second call only clears its low twelve bits.
TEST(Utf8Scratch, InitKeepsTheBlockAndClearsTwelveBits) {
    void *udata = nullptr;
    // A null pointer asks for a new block, while the later call finds the pointer set and keeps
    // it. The block belongs to the holder of the pointer and is released with std::free.
    ASSERT_GT(utf8_desc.init_udata(&udata), 0);
    ASSERT_NE(udata, nullptr);
    void *const first = udata;
    auto *words = static_cast<unsigned *>(udata);
    words[0] = 0xFFFFFFFF;
    words[1] = 0x12345678;
    ASSERT_GT(utf8_desc.init_udata(&udata), 0);
    EXPECT_EQ(udata, first);
    EXPECT_EQ(words[0], 0xFFFFF000u);
    EXPECT_EQ(words[1], 0x12345678u);
    std::free(udata);
}

// ---------------------------------------------------------------------------
// The output stage, with a recording target descriptor: every value handed
// to the output slot is kept, and the slot writes one byte per value.

struct Recorder {
    // Values stay here after a rollback, because the output stage takes back its position and not
    // this record. A test that compares them has to clear the vector between writes.
    std::vector<unsigned> values;
    int saves = 0;
    int restores = 0;
};
// The slots are plain function pointers with no place for a test object, so the recorder is
// reached through this global. SetUp points it at the fixture's own recorder and TearDown clears
// it; a recording slot called outside that span would dereference null.
Recorder *g_recorder = nullptr;

int record_output(conv_state *st, unsigned inc, unsigned char *out, unsigned room) {
    // The room is checked before the value is recorded, so a refused value does not appear in the
    // list.
    if (room < 1) {
        st->_errno = E2BIG;
        return 0;
    }
    g_recorder->values.push_back(inc);
    *out = static_cast<unsigned char>(inc);
    return 1;
}
void record_save(void *) { ++g_recorder->saves; }
void record_restore(void *) { ++g_recorder->restores; }

encoding_desc recording_desc() {
    // Works on a copy, so the shared utf8_desc keeps its own slots. The state stores just a
    // pointer to the result, which means the test has to keep the copy alive while it writes.
    encoding_desc d = utf8_desc;
    d.output_char = record_output;
    d.save_state = record_save;
    d.restore_state = record_restore;
    return d;
}

class OutputStage : public ::testing::Test {
protected:
    void SetUp() override {
        g_recorder = &rec_;
        st_.from_enc = &big5hk2008_desc;
        st_.to_enc = &utf8_desc;
        // Mode 1 together with a table makes the output stage write private codes as their
        // sequences. With another mode or a null table they reach the target's writer unchanged.
        st_.comp_mode = 1;
        st_.comp_tab = unicode_comp_hk_tab;
        st_.comp_tab_len = 4;
    }
    void TearDown() override { g_recorder = nullptr; }

    // Writes incs with room free bytes; returns what was written and leaves
    // the remaining room in left_.
    std::string write(const std::vector<unsigned> &incs, unsigned room, unsigned len_bytes = ~0u) {
        std::memset(buf_, 0x5A, sizeof buf_);
        unsigned char *op = buf_;
        left_ = room;
        // Lengths are in bytes, four per inc. An explicit len_bytes lets a test pass a length that
        // is no multiple of four.
        const unsigned len = len_bytes == ~0u ? static_cast<unsigned>(incs.size() * 4) : len_bytes;
        hkiconv::generic_output_str(&st_, incs.data(), len, &op, &left_);
        // Holds on success and after a rollback alike: whatever the position gained, the free
        // count must have lost.
        EXPECT_EQ(static_cast<unsigned>(op - buf_) + left_, room) << "position and count disagree";
        // Only bytes from room on are checked, because a string that was taken back may leave its
        // beginning in the buffer. room must not exceed the 64 bytes of buf_.
        for (std::size_t i = room; i < sizeof buf_; ++i)
            EXPECT_EQ(buf_[i], 0x5A) << "wrote past the free count";
        return bytes(buf_, static_cast<std::size_t>(op - buf_));
    }

    conv_state st_{};
    Recorder rec_;
    unsigned char buf_[64];
    unsigned left_ = 0;
};

TEST_F(OutputStage, PrivateCodesAreWrittenAsTheirSequences) {
    const std::pair<unsigned, std::string> cases[] = {
        {0xFFFF0000, "\xC3\xAA\xCC\x84"},
        {0xFFFF0001, "\xC3\xAA\xCC\x8C"},
        {0xFFFF0002, "\xC3\x8A\xCC\x84"},
        {0xFFFF0003, "\xC3\x8A\xCC\x8C"},
    };
    for (const auto &[pinc, want] : cases) {
        st_._errno = 0;
        EXPECT_EQ(hktest::hex(write({pinc}, 16)), hktest::hex(want)) << std::hex << pinc;
        // Each sequence is two code points of two bytes, so 16 - 4 = 12 bytes remain.
        EXPECT_EQ(left_, 12u);
        EXPECT_EQ(st_._errno, 0);
    }
}

TEST_F(OutputStage, AStringThatDoesNotFitIsRolledBackWhole) {
    EXPECT_EQ(write({0xFFFF0002}, 3), "");  // U+00CA fits, U+0304 does not
    EXPECT_EQ(left_, 3u);
    EXPECT_EQ(st_._errno, E2BIG);

    st_._errno = 0;
    // The first two characters take 1 + 3 = 4 bytes and would fit exactly. They are still taken
    // back when the last one fails, so the caller can repeat the whole string with more room.
    EXPECT_EQ(write({0x41, 0x4E00, 0x42}, 4), "");  // needs 5
    EXPECT_EQ(left_, 4u);
    EXPECT_EQ(st_._errno, E2BIG);

    st_._errno = 0;
    EXPECT_EQ(write({0x41, 0x4E00, 0x42}, 5), "A\xE4\xB8\x80" "B");
    EXPECT_EQ(left_, 0u);
    EXPECT_EQ(st_._errno, 0);
}

TEST_F(OutputStage, LengthsBelowOneIncWriteNothing) {
    const encoding_desc rec = recording_desc();
    st_.to_enc = &rec;
    // The byte length is divided into whole incs, so 0 to 3 give none and the 11 used at the end
    // gives two, leaving the third inc unwritten.
    for (unsigned len = 0; len < 4; ++len) {
        EXPECT_EQ(write({0x41}, 8, len), "") << "length " << len;
        EXPECT_EQ(left_, 8u);
    }
    EXPECT_EQ(rec_.saves, 4) << "save_state is called for every string, empty ones too";
    EXPECT_EQ(rec_.restores, 0);
    EXPECT_TRUE(rec_.values.empty());
    // A remainder beyond whole incs is ignored.
    EXPECT_EQ(write({0x41, 0x42, 0x43}, 8, 11), "AB");
}

TEST_F(OutputStage, SaveAndRestoreBracketTheTarget) {
    const encoding_desc rec = recording_desc();
    st_.to_enc = &rec;
    EXPECT_EQ(write({0x41, 0x42}, 8), "AB");
    EXPECT_EQ(rec_.saves, 1);
    EXPECT_EQ(rec_.restores, 0);
    // Two values fit and the third is refused, which triggers the single restore. The save count
    // has reached 2 because the counters run on from the first write.
    EXPECT_EQ(write({0x41, 0x42, 0x43}, 2), "");
    EXPECT_EQ(st_._errno, E2BIG);
    EXPECT_EQ(left_, 2u);
    EXPECT_EQ(rec_.saves, 2);
    EXPECT_EQ(rec_.restores, 1);
}

TEST_F(OutputStage, UnknownPrivateCodesAreSkipped) {
    EXPECT_EQ(write({0x41, 0xFFFF0007, 0x42, 0xFFFFFFFF, 0x43}, 16), "ABC");
    EXPECT_EQ(st_._errno, 0);
    // The row matches the private code but has length 0. Its sequence slots are filled on purpose,
    // to show that the length decides and not the contents: nothing is written between "1" and
    // "2".
    comp_entry empty_row[1] = {{{0x41, 0x42, 0, 0}, 0, 0xFFFF0000}};
    st_.comp_tab = empty_row;
    st_.comp_tab_len = 1;
    EXPECT_EQ(write({0x31, 0xFFFF0000, 0x32}, 16), "12");
    // Only comp_tab_len rows are searched.
    st_.comp_tab = unicode_comp_hk_tab;
    // With two rows in reach 0xFFFF0001 is still found in the second, while 0xFFFF0002 sits in the
    // third and is skipped like an unknown code.
    st_.comp_tab_len = 2;
    EXPECT_EQ(write({0xFFFF0001, 0xFFFF0002}, 16), "\xC3\xAA\xCC\x8C");
}

TEST_F(OutputStage, PrivateCodesPassUnchangedWithoutDecomposition) {
    const encoding_desc rec = recording_desc();
    st_.to_enc = &rec;
    for (int variant = 0; variant < 3; ++variant) {
        // Variants 0 and 1 set modes 0 and 2 with the table present; variant 2 keeps mode 1 but
        // has no table. Either lack alone switches the decomposition off.
        st_.comp_mode = variant == 0 ? 0 : variant == 1 ? 2 : 1;
        st_.comp_tab = variant == 2 ? nullptr : unicode_comp_hk_tab;
        rec_.values.clear();
        EXPECT_EQ(write({0x41, 0xFFFF0002}, 8).size(), 2u) << "variant " << variant;
        EXPECT_EQ(rec_.values, (std::vector<unsigned>{0x41, 0xFFFF0002})) << "variant " << variant;
    }
    // The UTF-8 writer has no form for it: the string is dropped unreported.
    st_.to_enc = &utf8_desc;
    st_.comp_mode = 0;
    st_.comp_tab = unicode_comp_hk_tab;
    st_._errno = 0;
    // The writer's return of 0 takes the whole string back, including the "A" already written,
    // although no error is set. A caller that looks only at _errno does not notice the loss.
    EXPECT_EQ(write({0x41, 0xFFFF0002}, 8), "");
    EXPECT_EQ(left_, 8u);
    EXPECT_EQ(st_._errno, 0);
}

TEST_F(OutputStage, HeldIncsConvertThroughUcs4) {
    // The last inc is a real zero and has to come out as one: the length ends the string, not a
    // terminator. 0xA440 becomes 0x4E00 by way of the source's mapping, and the private code
    // passes both steps unchanged.
    const unsigned in[] = {0x41, 0xA440, 0xFFFF0002, 0xA15A, 0};
    unsigned out[8];
    std::fill(std::begin(out), std::end(out), kSentinel);
    int out_len = -1;
    hkiconv::incs_to_incs(&st_, out, &out_len, in, sizeof in);
    ASSERT_EQ(out_len, 20);
    EXPECT_EQ(std::vector<unsigned>(out, out + 5),
              (std::vector<unsigned>{0x41, 0x4E00, 0xFFFF0002, 0xFFFD, 0}));
    EXPECT_EQ(out[5], kSentinel);
    for (unsigned len : {0u, 3u}) {
        // Reset to -1 so that the expected 0 must have been stored by this call; an empty input
        // still has to report its length.
        out_len = -1;
        hkiconv::incs_to_incs(&st_, out, &out_len, in, len);
        EXPECT_EQ(out_len, 0) << "length " << len;
    }
    out_len = -1;
    // Nine bytes hold two whole incs, so the result is 2 * 4 = 8 bytes and the odd byte is
    // ignored.
    hkiconv::incs_to_incs(&st_, out, &out_len, in, 9);
    EXPECT_EQ(out_len, 8);
}

}  // namespace

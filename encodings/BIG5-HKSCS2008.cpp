// BIG5-HKSCS (2008 edition) as the engine sees it: one- and two-byte
// characters named by their bytes packed big-endian, the four composed
// characters by private codes, and the mapping to UCS-4 through the
// generated 18,470-pair table.
#define ICV_SOURCE_FILE "encodings/BIG5-HKSCS2008"
#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/BIG5-HKSCS2008_reverse.h"

#include <cerrno>
#include <cstring>

#include "encodings/encoding_common.h"
#include "generic_iconv/icv_assert.h"

using namespace hkiconv;

// The four composed characters: BIG5-HKSCS code to private code and back.
// The private codes number the rows of unicode_comp_hk_tab.
extern "C" ICV_EXPORT const code_pair hkscs2008_pinc_tab[4] = {
    {0x8862, 0xFFFF0002},
    {0x8864, 0xFFFF0003},
    {0x88A3, 0xFFFF0000},
    {0x88A5, 0xFFFF0001},
};

extern "C" ICV_EXPORT const code_pair pinc_hkscs2008_tab[4] = {
    {0xFFFF0000, 0x88A3},
    {0xFFFF0001, 0x88A5},
    {0xFFFF0002, 0x8862},
    {0xFFFF0003, 0x8864},
};

namespace hkiconv {
namespace {

constexpr unsigned int kNonIdChars[] = {'?'};
constexpr unsigned int kNonIdPrefix[] = {'N', 'I', '-', '-'};
constexpr unsigned int kIllegalPrefix[] = {'I', 'L', '-', '-'};

[[nodiscard]] int ascii_hex_to_int(unsigned int inc) noexcept {
    return hex_digit_value(inc);
}

[[nodiscard]] constexpr bool is_composed_code(unsigned int inc) noexcept {
    return big5::is_composed_code(inc);
}

[[nodiscard]] int read_big5hk2008_char(conv_state *st, const unsigned char *inbuf,
                                       unsigned int inbytesleft,
                                       unsigned int *inc) noexcept {
    ICV_ASSERT(st != NULL && inbuf != NULL && inbytesleft != 0 && st->_errno == 0);
    const unsigned int b0 = inbuf[0];
    unsigned int ret_len;
    if (b0 < 0x80) {
        ret_len = 1;
    } else if (is_big5_lead(b0)) {
        if (inbytesleft == 1) {
            st->_errno = EINVAL;
            return 0;
        }
        // A byte outside the trail ranges makes the lead byte illegal. An
        // ASCII byte there is text in its own right (a line feed, a space, a
        // digit after a lone or cut lead byte) and is left to be read again
        // as the next character, so that dropping, substituting or escaping
        // the bad lead byte never takes valid text with it. A byte from 0x80
        // up is no character of its own and goes with the lead byte.
        if (const unsigned int b1 = inbuf[1]; !is_big5_trail(b1)) {
            st->_errno = EILSEQ;
            return b1 < 0x80 ? 1 : 2;
        }
        ret_len = 2;
    } else {
        st->_errno = EILSEQ;
        return 1;
    }
    ICV_ASSERT(ret_len);
    unsigned int code = mb_to_inc(inbuf, ret_len);
    if (is_composed_code(code)) code = hkscs2008_pinc_tab[binsearch(code, hkscs2008_pinc_tab, 4)].value;
    *inc = code;
    return static_cast<int>(ret_len);
}

[[nodiscard]] int output_big5hk2008_char(conv_state *st, unsigned int inc,
                                         unsigned char *out,
                                         unsigned int outbytesleft) noexcept {
    if (inc >= ICV_PINC_BASE) {
        // Only the four private codes have a BIG5-HKSCS form; any other value
        // from the private range is no character of this encoding and is
        // written as nothing.
        const int i = binsearch(inc, pinc_hkscs2008_tab, 4);
        if (i < 0) return 0;
        inc = pinc_hkscs2008_tab[i].value;
    }
    unsigned char bytes[4];
    unsigned int len;
    inc_to_mb(bytes, &len, inc);
    if (len > outbytesleft) {
        st->_errno = E2BIG;
        return 0;
    }
    std::memcpy(out, bytes, len);
    return static_cast<int>(len);
}

// The mapping rule on the bytes of an inc: one ASCII byte is its own code
// point; two bytes, or four whose first is not ASCII, are looked up by their
// first two bytes.
[[nodiscard]] int big5hk2008_to_ucs4(const unsigned char *mb, unsigned int len,
                                     unsigned int *ucs4) noexcept {
    ICV_ASSERT_TEXT(mb && ((len == 1 && *mb < MSB) || len == 2 || (len == 4 && *mb >= MSB)),
                    "mb && (len == 1 && *mb < MSB) || len == 2 || (len == 4 && *mb >= MSB)");
    if (len == 1) {
        *ucs4 = mb[0];
        return 4;
    }
    const int i = binsearch(mb_to_inc(mb, 2), big5hk2008_unicode_tab, kBig5hk2008UnicodePairs);
    if (i < 0) return 0;
    *ucs4 = big5hk2008_unicode_tab[i].value;
    return 4;
}

[[nodiscard]] int big5hk2008_inc_to_ucs4(unsigned int *ucs4, int *ucs4_len,
                                         unsigned int inc) noexcept {
    if (inc >= ICV_PINC_BASE) {
        *ucs4 = inc;
        *ucs4_len = 4;
        return 4;
    }
    unsigned char mb[4];
    unsigned int len;
    inc_to_mb(mb, &len, inc);
    unsigned int value;
    if (big5hk2008_to_ucs4(mb, len, &value) <= 0) return 0;
    *ucs4 = value;
    *ucs4_len = 4;
    return 4;
}

// The reverse mapping rule: ASCII is itself, everything else is looked up
// in the module's unicode_big5hk2008_tab (see BIG5-HKSCS2008_reverse.h).
[[nodiscard]] int ucs4_to_big5hk(unsigned int u, unsigned char *mb,
                                 unsigned int *len) noexcept {
    ICV_ASSERT(mb);
    if (u < 0x80) {
        mb[0] = static_cast<unsigned char>(u);
        *len = 1;
        return 1;
    }
    const int i = binsearch(u, unicode_big5hk2008_tab, kUnicodeBig5hk2008Pairs);
    if (i < 0) return 0;
    mb[0] = static_cast<unsigned char>(unicode_big5hk2008_tab[i].value >> 8);
    mb[1] = static_cast<unsigned char>(unicode_big5hk2008_tab[i].value);
    *len = 2;
    return 1;
}

[[nodiscard]] int ucs4_to_big5hk2008_inc(unsigned int *inc, const unsigned int *ucs4,
                                         int /*ucs4_len*/) noexcept {
    const unsigned int u = ucs4[0];
    if (u >= ICV_PINC_BASE) {
        *inc = u;
        return 4;
    }
    unsigned char mb[2];
    unsigned int len;
    if (!ucs4_to_big5hk(u, mb, &len)) return 0;
    *inc = mb_to_inc(mb, len);
    return 4;
}

}  // namespace
}  // namespace hkiconv

extern "C" ICV_EXPORT const encoding_desc big5hk2008_desc = {
    .non_id_chars = kNonIdChars,
    .non_id_chars_len = sizeof kNonIdChars,
    .non_id_prefix = kNonIdPrefix,
    .non_id_prefix_len = sizeof kNonIdPrefix,
    .illegal_prefix = kIllegalPrefix,
    .illegal_prefix_len = sizeof kIllegalPrefix,
    .hex_to_int = ascii_hex_to_int,
    .init_udata = nullptr,
    .save_state = nullptr,
    .restore_state = nullptr,
    .read_char = read_big5hk2008_char,
    .read_wchar = read_big5hk2008_wchar,
    .output_char = output_big5hk2008_char,
    .output_wchar = output_big5hk2008_wchar,
    .write_reset = nullptr,
    .inc_to_ucs4 = big5hk2008_inc_to_ucs4,
    .ucs4_to_inc = ucs4_to_big5hk2008_inc,
};

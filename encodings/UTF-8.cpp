// UTF-8 as the engine sees it. Its internal code is the UCS-4 value itself,
// and the writer produces the one- to six-byte forms for every 31-bit value,
// without exceptions for surrogates or values past U+10FFFF.
#define ICV_SOURCE_FILE "encodings/UTF-8"
#include "encodings/UTF-8.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "encodings/encoding_common.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/icv_assert.h"

namespace hkiconv {
namespace {

// The descriptor gives the sizes of these arrays in bytes, not elements: 4 for this single code
// and 16 for each four-character prefix.
constexpr unsigned int kNonIdChar[] = {0xFFFD};
constexpr unsigned int kNonIdPrefix[] = {'N', 'I', '-', '-'};
constexpr unsigned int kIllegalPrefix[] = {'I', 'L', '-', '-'};

// Bits of the scratch's first word that a reset clears.
constexpr unsigned int kScratchResetMask = 0xFFFu;

[[nodiscard]] int ascii_hex_to_int(unsigned int inc) noexcept {
    return hex_digit_value(inc);
}

// The first call allocates two zeroed words. Later calls reuse the block and clear just the low
// twelve bits of its first word, so 0x12ABC becomes 0x12000 and the second word is kept. If the
// allocation fails, *udata stays null.
[[nodiscard]] int init_unicode_udata(void **udata) noexcept {
    if (*udata == nullptr) {
        void *block = std::malloc(2 * sizeof(unsigned int));
        if (block == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        // A new block starts fully defined, so clearing the reset bits below
        // never reads indeterminate memory.
        std::memset(block, 0, 2 * sizeof(unsigned int));
        *udata = block;
    }
    auto *words = static_cast<unsigned int *>(*udata);
    words[0] &= ~kScratchResetMask;
    return 1;
}

// The form is built in a local buffer first, so its length is known before out is touched and a
// character is written whole or not at all. A 0 caused by lack of room is marked by E2BIG in
// st->_errno.
[[nodiscard]] int output_utf8_char(conv_state *st, unsigned int inc,
                                   unsigned char *out,
                                   unsigned int outbytesleft) noexcept {
    unsigned char bytes[6];
    const unsigned int len = utf8_encode(inc, bytes);
    if (len == 0) return 0;  // no UTF-8 form: nothing written, nothing reported
    if (outbytesleft < len) {
        st->_errno = E2BIG;
        return 0;
    }
    std::memcpy(out, bytes, len);
    return static_cast<int>(len);
}

[[nodiscard]] int output_utf8_wchar(conv_state *st, unsigned int inc,
                                    unsigned char *out,
                                    unsigned int outbytesleft) noexcept {
    if (outbytesleft < sizeof inc) {
        st->_errno = E2BIG;
        return 0;
    }
    // The value goes out in native byte order; memcpy lets out have any alignment.
    std::memcpy(out, &inc, sizeof inc);
    return static_cast<int>(sizeof inc);
}

// ICV_NO_CHAR is refused before either output is written. Other codes pass through unchanged, with
// the length in bytes that dummy_ucs4_to_inc asserts.
[[nodiscard]] int dummy_inc_to_ucs4(unsigned int *ucs4, int *ucs4_len,
                                    unsigned int inc) noexcept {
    if (inc == ICV_NO_CHAR) return -1;
    *ucs4 = inc;
    *ucs4_len = sizeof(unsigned int);
    return sizeof(unsigned int);
}

[[nodiscard]] int dummy_ucs4_to_inc(unsigned int *inc, const unsigned int *ucs4,
                                    int ucs4_len) noexcept {
    ICV_ASSERT_TEXT(ucs4_len == static_cast<int>(sizeof(unsigned)), "ucs4_len == sizeof(unsigned)");
    *inc = *ucs4;
    return sizeof(unsigned int);
}

}  // namespace

// Each range ends where the value bits of its form run out: 11, 16, 21, 26 and 31 bits for two to
// six bytes.
unsigned int utf8_encode(unsigned int v, unsigned char *bytes) noexcept {
    unsigned int len;
    unsigned char first;
    if (v < 0x80u) {
        bytes[0] = static_cast<unsigned char>(v);
        return 1;
    } else if (v < 0x800u) {
        len = 2;
        first = 0xC0;
    } else if (v < 0x10000u) {
        len = 3;
        first = 0xE0;
    } else if (v < 0x200000u) {
        len = 4;
        first = 0xF0;
    } else if (v < 0x4000000u) {
        len = 5;
        first = 0xF8;
    } else if (v < 0x80000000u) {
        len = 6;
        first = 0xFC;
    } else {
        return 0;
    }
    // The range checks ensure that the shifted value fits the free low bits of first, so adding
    // acts like OR. For 0x20AC, len is 3: the lead is 0xE0 + 2 = 0xE2, and the six-bit groups 0x02
    // and 0x2C become 0x82 and 0xAC.
    bytes[0] = static_cast<unsigned char>(first + (v >> (6 * (len - 1))));
    for (unsigned int i = 1; i < len; ++i)
        bytes[i] = static_cast<unsigned char>(0x80u + ((v >> (6 * (len - 1 - i))) & 0x3Fu));
    return len;
}

}  // namespace hkiconv

using namespace hkiconv;

// The initializers must keep the member order of encoding_desc. Code that calls through the state
// and reset slots has to allow for null.
extern "C" ICV_EXPORT const encoding_desc utf8_desc = {
    .non_id_chars = kNonIdChar,
    .non_id_chars_len = sizeof kNonIdChar,
    .non_id_prefix = kNonIdPrefix,
    .non_id_prefix_len = sizeof kNonIdPrefix,
    .illegal_prefix = kIllegalPrefix,
    .illegal_prefix_len = sizeof kIllegalPrefix,
    .hex_to_int = ascii_hex_to_int,
    .init_udata = init_unicode_udata,
    .save_state = nullptr,
    .restore_state = nullptr,
    .read_char = read_utf8_char,
    .read_wchar = read_utf8_wchar,
    .output_char = output_utf8_char,
    .output_wchar = output_utf8_wchar,
    .write_reset = nullptr,
    .inc_to_ucs4 = dummy_inc_to_ucs4,
    .ucs4_to_inc = dummy_ucs4_to_inc,
};

// What the encodings share: the packing rule between bytes and internal
// codes, the search over code_pair tables, and (from the engine) the export
// attribute.
#ifndef HKICONV_ENCODING_COMMON_H
#define HKICONV_ENCODING_COMMON_H

#include "generic_iconv/icv_export.h"
#include "hkiconv/icv_module.h"

// Bytes of 0x80 and above are never ASCII.
#define MSB 0x80u

namespace hkiconv {

// The inc of a byte string: its bytes packed big-endian, at most four.
[[nodiscard]] unsigned int mb_to_inc(const unsigned char *mb,
                                     unsigned int len) noexcept;

// The inc's significant bytes, most significant first; always at least one.
void inc_to_mb(unsigned char *mb, unsigned int *len, unsigned int inc) noexcept;

// Index of the pair whose key equals key in a table sorted by key, or -1.
[[nodiscard]] int binsearch(unsigned int key, const code_pair *table,
                            int count) noexcept;

// Hexadecimal digit value of an ASCII inc: 0 to 15, or -1 for anything else.
[[nodiscard]] constexpr int hex_digit_value(unsigned int inc) noexcept {
    if (inc >= '0' && inc <= '9') return static_cast<int>(inc - '0');
    if (inc >= 'A' && inc <= 'F') return static_cast<int>(inc - 'A' + 10);
    if (inc >= 'a' && inc <= 'f') return static_cast<int>(inc - 'a' + 10);
    return -1;
}

}  // namespace hkiconv

#endif

// Internal operations of the BIG5-HKSCS-2008 encoding that other parts of
// the project call directly (the rest is reached through big5hk2008_desc).
#ifndef HKICONV_ENCODINGS_BIG5HKSCS2008_H
#define HKICONV_ENCODINGS_BIG5HKSCS2008_H

#include "encodings/BIG5-HKSCS2008_layout.h"
#include "hkiconv/icv_module.h"

namespace hkiconv {

inline constexpr int kBig5hk2008UnicodePairs = 18470;

// The four composed characters as the code points Unicode writes them with,
// row i standing for private code 0xFFFF0000 + i (the numbering of
// hkscs2008_pinc_tab). Each module exports them as its unicode_comp_hk_tab,
// the one to decompose on output, the other to compose on input.
inline constexpr comp_entry kHkscsCompositions[4] = {
    {{0x00EA, 0x0304, 0, 0}, 2, 0xFFFF0000},  // 0x88A3
    {{0x00EA, 0x030C, 0, 0}, 2, 0xFFFF0001},  // 0x88A5
    {{0x00CA, 0x0304, 0, 0}, 2, 0xFFFF0002},  // 0x8862
    {{0x00CA, 0x030C, 0, 0}, 2, 0xFFFF0003},  // 0x8864
};

// The wide-character slots of big5hk2008_desc (dense values, 4 bytes each).
[[nodiscard]] int read_big5hk2008_wchar(conv_state *st, const unsigned char *in,
                                        unsigned int inbytesleft,
                                        unsigned int *inc) noexcept;
[[nodiscard]] int output_big5hk2008_wchar(conv_state *st, unsigned int inc,
                                          unsigned char *out,
                                          unsigned int outbytesleft) noexcept;

}  // namespace hkiconv

#endif

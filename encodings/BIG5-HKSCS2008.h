// Internal operations of the BIG5-HKSCS-2008 encoding that other parts of
// the project call directly (the rest is reached through big5hk2008_desc).
#ifndef HKICONV_ENCODINGS_BIG5HKSCS2008_H
#define HKICONV_ENCODINGS_BIG5HKSCS2008_H

#include "hkiconv/icv_module.h"

namespace hkiconv {

inline constexpr int kBig5hk2008UnicodePairs = 18470;

// Lead bytes 0x81 to 0xFE; trail bytes 0x40 to 0x7E and 0xA1 to 0xFE.
[[nodiscard]] constexpr bool is_big5_lead(unsigned int b) noexcept {
    return b >= 0x81 && b <= 0xFE;
}
[[nodiscard]] constexpr bool is_big5_trail(unsigned int b) noexcept {
    return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE);
}

// The wide-character slots of big5hk2008_desc (dense values, 4 bytes each).
[[nodiscard]] int read_big5hk2008_wchar(conv_state *st, const unsigned char *in,
                                        unsigned int inbytesleft,
                                        unsigned int *inc) noexcept;
[[nodiscard]] int output_big5hk2008_wchar(conv_state *st, unsigned int inc,
                                          unsigned char *out,
                                          unsigned int outbytesleft) noexcept;

}  // namespace hkiconv

#endif

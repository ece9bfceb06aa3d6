// Internal operations of the BIG5-HKSCS-2008 encoding that other parts of
// the project call directly (the rest is reached through big5hk2008_desc).
#ifndef HKICONV_ENCODINGS_BIG5HKSCS2008_H
#define HKICONV_ENCODINGS_BIG5HKSCS2008_H

#include "encodings/BIG5-HKSCS2008_layout.h"
#include "hkiconv/icv_module.h"

namespace hkiconv {

inline constexpr int kBig5hk2008UnicodePairs = 18470;

// The wide-character slots of big5hk2008_desc (dense values, 4 bytes each).
[[nodiscard]] int read_big5hk2008_wchar(conv_state *st, const unsigned char *in,
                                        unsigned int inbytesleft,
                                        unsigned int *inc) noexcept;
[[nodiscard]] int output_big5hk2008_wchar(conv_state *st, unsigned int inc,
                                          unsigned char *out,
                                          unsigned int outbytesleft) noexcept;

}  // namespace hkiconv

#endif

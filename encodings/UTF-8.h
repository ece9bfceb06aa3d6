// Internal operations of the UTF-8 encoding that other parts of the project
// call directly (the rest is reached through utf8_desc).
#ifndef HKICONV_ENCODINGS_UTF8_H
#define HKICONV_ENCODINGS_UTF8_H

#include "hkiconv/icv_module.h"

namespace hkiconv {

// Writes the UTF-8 form of v (one to six bytes) into bytes and returns its
// length; 0 for values of 0x80000000 and above, which have no form.
[[nodiscard]] unsigned int utf8_encode(unsigned int v, unsigned char *bytes) noexcept;

// The reader slots of utf8_desc.
[[nodiscard]] int read_utf8_char(conv_state *st, const unsigned char *in,
                                 unsigned int inbytesleft, unsigned int *inc) noexcept;
[[nodiscard]] int read_utf8_wchar(conv_state *st, const unsigned char *in,
                                  unsigned int inbytesleft, unsigned int *inc) noexcept;

}  // namespace hkiconv

#endif

// UTF-8 as this module reads it: the descriptor of the UTF-8 encoding with a
// reader that takes only well-formed UTF-8.
#ifndef HKICONV_UTF8_BIG5HK_UTF8_SOURCE_H
#define HKICONV_UTF8_BIG5HK_UTF8_SOURCE_H

#include "hkiconv/icv_module.h"

namespace hkiconv {

// One character of well-formed UTF-8 (at most four bytes, no surrogate, no
// value past U+10FFFF, no form longer than its value needs). Bytes that
// cannot begin or continue such a character are illegal input, EILSEQ with
// the bytes before the one that breaks the form (at least one): the byte
// that breaks it is read again as the start of the next character. A form
// cut off by the end of the input is EINVAL with nothing taken.
[[nodiscard]] int read_utf8_char_strict(conv_state *st, const unsigned char *in,
                                        unsigned int inbytesleft, unsigned int *inc) noexcept;

// utf8_desc with read_utf8_char_strict as its reader.
extern const encoding_desc utf8_strict_source_desc;

}  // namespace hkiconv

#endif

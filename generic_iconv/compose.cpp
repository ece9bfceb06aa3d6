// Composition on input: runs of source characters that spell a row of the
// composition table are handed on as that row's private code.
//
// This file is part of the engine's source; its assertions name it so.
#define ICV_SOURCE_FILE "generic_iconv/generic_iconv"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/icv_assert.h"

namespace hkiconv {

// Composition on input is not built yet: read the character as it stands.
// No pairing of this module composes on input (comp_mode is 1).
int generic_read_compose_char(conv_state *st, const unsigned char *in, unsigned int inbytesleft,
                              unsigned int *inc) noexcept {
    if (st->from_wchar) return st->from_enc->read_wchar(st, in, inbytesleft, inc);
    return st->from_enc->read_char(st, in, inbytesleft, inc);
}

}  // namespace hkiconv

// Reading UTF-8 (the encoding as a source).
#define ICV_SOURCE_FILE "encodings/UTF-8"
#include <cerrno>

#include "encodings/UTF-8.h"

namespace hkiconv {

// The reader is not built yet. It refuses every byte as illegal input, so a
// pairing with a UTF-8 source fails safely; no pairing of the module has one.
int read_utf8_char(conv_state *st, const unsigned char *, unsigned int,
                   unsigned int *) noexcept {
    st->_errno = EILSEQ;
    return 1;
}

int read_utf8_wchar(conv_state *st, const unsigned char *, unsigned int inbytesleft,
                    unsigned int *) noexcept {
    st->_errno = inbytesleft < 4 ? EINVAL : EILSEQ;
    return inbytesleft < 4 ? 0 : 4;
}

}  // namespace hkiconv

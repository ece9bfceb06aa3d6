// BIG5-HKSCS in its dense wide-character form (the wide slots of the
// descriptor).
#define ICV_SOURCE_FILE "encodings/BIG5-HKSCS2008"
#include <cerrno>

#include "encodings/BIG5-HKSCS2008.h"

namespace hkiconv {

// The wide form is not built yet: reading refuses every value as illegal and
// writing writes nothing, so no pairing can misread it. No pairing of the
// module uses the wide form.
int read_big5hk2008_wchar(conv_state *st, const unsigned char *, unsigned int inbytesleft,
                          unsigned int *) noexcept {
    st->_errno = inbytesleft < 4 ? EINVAL : EILSEQ;
    return inbytesleft < 4 ? 0 : 4;
}

int output_big5hk2008_wchar(conv_state *, unsigned int, unsigned char *, unsigned int) noexcept {
    return 0;
}

}  // namespace hkiconv

// The dense wide-character form of BIG5-HKSCS, the numbering of the Hong
// Kong Big5 locale. The numbering depends only on the bytes, so every
// well-formed pair has a value whether or not the mapping table knows the
// character, and no table is consulted. The encoding's wide slots
// (BIG5-HKSCS2008_wide.cpp) are built on these two functions.
#include "encodings/BIG5-HKSCS2008_dense.h"

#include <cerrno>

#include "encodings/BIG5-HKSCS2008_layout.h"
#include "encodings/encoding_common.h"

namespace big5 = hkiconv::big5;

extern "C" ICV_EXPORT int __mbtowc_dense_big5hk(void * /*handle*/, unsigned int *pwc,
                                                const char *s, unsigned int n) {
    if (s == nullptr) return 0;  // no shift states to report
    // Nothing to look at: the first byte is not classified, so errno keeps
    // its value whatever byte lies at s.
    if (n == 0) return -1;
    const auto *bytes = reinterpret_cast<const unsigned char *>(s);
    const unsigned int b0 = bytes[0];
    if (b0 < 0x80) {
        if (pwc != nullptr) *pwc = b0;
        return b0 != 0 ? 1 : 0;
    }
    if (!big5::is_lead(b0)) {
        errno = EILSEQ;
        return -1;
    }
    if (n == 1) return -1;  // incomplete, not illegal: errno stays
    const unsigned int b1 = bytes[1];
    if (!big5::is_trail(b1)) {
        errno = EILSEQ;
        return -1;
    }
    if (pwc != nullptr) *pwc = big5::dense_of(b0, b1);
    return 2;
}

extern "C" ICV_EXPORT int __wctomb_dense_big5hk(void * /*handle*/, char *s, unsigned int wc) {
    if (s == nullptr) return 0;
    auto *bytes = reinterpret_cast<unsigned char *>(s);
    if (wc <= 0x7F) {
        bytes[0] = static_cast<unsigned char>(wc);
        return 1;
    }
    if (wc < big5::kFirstDenseDouble || wc > big5::kLastDenseDouble) return -1;
    bytes[0] = static_cast<unsigned char>(big5::lead_of_dense(wc));
    bytes[1] = static_cast<unsigned char>(big5::trail_of_dense(wc));
    return 2;
}

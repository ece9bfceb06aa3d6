// The module's pairing: BIG5-HKSCS-2008 as the source, UTF-8 as the target,
// and the four composed characters written as base letter plus combining
// mark. This is the only code that names the two encodings.
#define ICV_SOURCE_FILE "BIG5-HKSCS2008%UTF-8/BIG5-HKSCS2008%UTF-8"
#include <cerrno>
#include <cstdlib>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/encoding_common.h"

extern "C" ICV_EXPORT const int _lib_version = 1;

extern "C" ICV_EXPORT const comp_entry unicode_comp_hk_tab[4] = {
    hkiconv::kHkscsCompositions[0], hkiconv::kHkscsCompositions[1],
    hkiconv::kHkscsCompositions[2], hkiconv::kHkscsCompositions[3]};

extern "C" ICV_EXPORT void *_icv_open(void) {
    auto *st = static_cast<conv_state *>(std::calloc(1, sizeof(conv_state)));
    if (st == nullptr) {
        errno = ENOMEM;
        return ICV_NO_HANDLE;
    }
    st->from_enc = &big5hk2008_desc;
    st->to_enc = &utf8_desc;
    if (_generic_iconv_open(st) == 0) {
        // errno stays as the failing step set it (ENOMEM)
        const int saved = errno;
        _icv_close(st);
        errno = saved;
        return ICV_NO_HANDLE;
    }
    st->comp_mode = 1;
    st->comp_tab = unicode_comp_hk_tab;
    st->comp_tab_len = 4;
    return st;
}

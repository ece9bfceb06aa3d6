// The module's pairing: UTF-8 as the source, BIG5-HKSCS-2008 as the target,
// and the four composed characters, which UTF-8 text holds as a base letter
// followed by a combining mark, composed on input into the private codes
// that the BIG5-HKSCS writer writes as their single codes. This file and
// the fast path's plain-state check are the only code that names the two
// encodings.
#define ICV_SOURCE_FILE "UTF-8%BIG5-HKSCS2008/UTF-8%BIG5-HKSCS2008"
#include <cerrno>
#include <cstdlib>

#include "UTF-8%BIG5-HKSCS2008/utf8_source.h"
#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/encoding_common.h"
#include "generic_iconv/pairing_entry.h"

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
    st->from_enc = &hkiconv::utf8_strict_source_desc;
    st->to_enc = &big5hk2008_desc;
    if (_generic_iconv_open(st) == 0) {
        // errno stays as the failing step set it (ENOMEM)
        const int saved = errno;
        _icv_close(st);
        errno = saved;
        return ICV_NO_HANDLE;
    }
    st->comp_mode = 0;
    st->comp_tab = unicode_comp_hk_tab;
    st->comp_tab_len = 4;
    return st;
}

// The conversion call, pairing_iconv, is in utf8_big5hk_fast.cpp: the
// module's loop, with the fast path's bulk step for the state opened here.

// BIG5-HKSCS in its dense wide-character form (the wide slots of the
// descriptor): each character is its dense value, 4 bytes in the machine's
// byte order.
#define ICV_SOURCE_FILE "encodings/BIG5-HKSCS2008"
#include <cerrno>
#include <cstring>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/BIG5-HKSCS2008_dense.h"
#include "encodings/encoding_common.h"
#include "generic_iconv/icv_assert.h"

namespace hkiconv {
namespace {

[[nodiscard]] int big5hk2008_to_wc(unsigned int *pwc, const unsigned char *s,
                                   unsigned int n) noexcept {
    return __mbtowc_dense_big5hk(nullptr, pwc, reinterpret_cast<const char *>(s), n);
}

[[nodiscard]] int wc_to_big5hk(unsigned char *s, unsigned int wc) noexcept {
    return __wctomb_dense_big5hk(nullptr, reinterpret_cast<char *>(s), wc);
}

// Whether the bytes of an inc are one whole character. Checked before the
// dense conversion so that a value no stage should produce is refused
// without touching the thread's error number.
[[nodiscard]] bool is_character(const unsigned char *mb, unsigned int len) noexcept {
    if (len == 1) return mb[0] < 0x80;
    return len == 2 && is_big5_lead(mb[0]) && is_big5_trail(mb[1]);
}

}  // namespace

int read_big5hk2008_wchar(conv_state *st, const unsigned char *inbuf, unsigned int inbytesleft,
                          unsigned int *inc) noexcept {
    ICV_ASSERT(st != NULL && inbuf != NULL && inbytesleft != 0);
    unsigned int wc;
    if (inbytesleft < sizeof wc) {
        st->_errno = EINVAL;
        return 0;
    }
    std::memcpy(&wc, inbuf, sizeof wc);
    if (wc == 0) {
        *inc = 0;
        return sizeof wc;
    }
    unsigned char mb[2];
    const int len = wc_to_big5hk(mb, wc);
    if (len <= 0) {
        st->_errno = EILSEQ;
        return sizeof wc;
    }
    // The composed characters keep their two-byte codes here: the wide
    // form names them by their dense values, not by private codes.
    *inc = mb_to_inc(mb, static_cast<unsigned int>(len));
    return sizeof wc;
}

int output_big5hk2008_wchar(conv_state *st, unsigned int inc, unsigned char *out,
                            unsigned int outbytesleft) noexcept {
    unsigned int wc = 0;
    if (outbytesleft < sizeof wc) {
        st->_errno = E2BIG;
        return 0;
    }
    if (inc >= ICV_PINC_BASE) {
        const int i = binsearch(inc, pinc_hkscs2008_tab, 4);
        // Only the four private codes are characters of this encoding.
        if (i < 0) return 0;
        inc = pinc_hkscs2008_tab[i].value;
    }
    unsigned char mb[4];
    unsigned int len;
    inc_to_mb(mb, &len, inc);
    // An inc whose bytes are no character has no dense value; it is written
    // as nothing (the output stage rolls its string back unreported), never
    // as an arbitrary value.
    if (!is_character(mb, len) || big5hk2008_to_wc(&wc, mb, len) < 0) return 0;
    std::memcpy(out, &wc, sizeof wc);
    return sizeof wc;
}

}  // namespace hkiconv

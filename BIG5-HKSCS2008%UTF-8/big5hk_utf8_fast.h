// The module's own conversion loop: the engine's loop instantiated with
// operations that know both encodings of the pairing. It runs only for a
// call that finds the state as the module opened it (see
// big5hk_utf8_plain_state); every other call takes the generic loop.
#ifndef HKICONV_BIG5HK_UTF8_FAST_H
#define HKICONV_BIG5HK_UTF8_FAST_H

#include "hkiconv/icv_module.h"

namespace hkiconv {

// True when the specialised loop gives exactly the generic loop's outcome
// for the state: BIG5-HKSCS-2008 bytes to UTF-8 bytes, private codes
// decomposed through unicode_comp_hk_tab, no escape restoration, and
// nothing held back from an earlier call.
[[nodiscard]] bool big5hk_utf8_plain_state(const conv_state *st) noexcept;

// The specialised loop, for a state of which big5hk_utf8_plain_state holds
// and a call with input; its contract is generic_iconv_convert's.
[[nodiscard]] unsigned int big5hk_utf8_convert(conv_state *st, const unsigned char **inbuf,
                                               unsigned int *inbytesleft, unsigned char **outbuf,
                                               unsigned int *outbytesleft) noexcept;

// The same loop without the AVX-512 block path, as it runs on a processor
// with AVX2 but not AVX-512 (and as the portable loop on one without AVX2);
// and the loop without either block path, as it runs on a processor
// without AVX2. They are there so that tests cover every path on any
// machine that has it.
[[nodiscard]] unsigned int big5hk_utf8_convert_avx2(conv_state *st, const unsigned char **inbuf,
                                                    unsigned int *inbytesleft, unsigned char **outbuf,
                                                    unsigned int *outbytesleft) noexcept;
[[nodiscard]] unsigned int big5hk_utf8_convert_portable(conv_state *st, const unsigned char **inbuf,
                                                        unsigned int *inbytesleft,
                                                        unsigned char **outbuf,
                                                        unsigned int *outbytesleft) noexcept;

}  // namespace hkiconv

#endif

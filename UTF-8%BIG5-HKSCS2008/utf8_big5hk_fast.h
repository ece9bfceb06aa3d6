// The module's loops: the engine's loop with operations that stop at a
// character without a BIG5-HKSCS code (for every state), and the same loop
// with the fast path's bulk step in front of the per-character step (for
// the state as the module opens it, see utf8_big5hk_plain_state).
#ifndef HKICONV_UTF8_BIG5HK_FAST_H
#define HKICONV_UTF8_BIG5HK_FAST_H

#include "hkiconv/icv_module.h"

namespace hkiconv {

// True when the loop with the bulk step gives exactly the outcome of the
// loop without it: strict UTF-8 to BIG5-HKSCS-2008, composition on input
// through unicode_comp_hk_tab, no escape restoration, and nothing held back
// from an earlier call.
[[nodiscard]] bool utf8_big5hk_plain_state(const conv_state *st) noexcept;

// The module's loop without a bulk step, for any state; its contract is
// generic_iconv_convert's.
[[nodiscard]] unsigned int utf8_big5hk_convert_generic(conv_state *st, const unsigned char **inbuf,
                                                       unsigned int *inbytesleft, unsigned char **outbuf,
                                                       unsigned int *outbytesleft) noexcept;

// The loop with the bulk step, for a plain state and a call with input:
// with every level the processor has, with AVX2 at most, and with the
// baseline step only, so that tests cover each level on a machine that
// has it.
[[nodiscard]] unsigned int utf8_big5hk_convert(conv_state *st, const unsigned char **inbuf,
                                               unsigned int *inbytesleft, unsigned char **outbuf,
                                               unsigned int *outbytesleft) noexcept;
[[nodiscard]] unsigned int utf8_big5hk_convert_avx2(conv_state *st, const unsigned char **inbuf,
                                                    unsigned int *inbytesleft, unsigned char **outbuf,
                                                    unsigned int *outbytesleft) noexcept;
[[nodiscard]] unsigned int utf8_big5hk_convert_portable(conv_state *st, const unsigned char **inbuf,
                                                        unsigned int *inbytesleft, unsigned char **outbuf,
                                                        unsigned int *outbytesleft) noexcept;

}  // namespace hkiconv

#endif

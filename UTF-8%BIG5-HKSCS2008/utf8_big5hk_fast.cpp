// The UTF-8 to BIG5-HKSCS pairing's fast path, put together: the module's
// loop with the bulk step in front of the per-character step, for the
// state the module opens; the driver (generic_iconv/fast_path_driver.h)
// chooses the processor level, and the kernels are in
// utf8_big5hk_baseline.cpp and _avx2.cpp.
#define ICV_SOURCE_FILE "UTF-8%BIG5-HKSCS2008/utf8_big5hk_fast"
#include "UTF-8%BIG5-HKSCS2008/utf8_big5hk_fast.h"

#include "UTF-8%BIG5-HKSCS2008/utf8_big5hk_kernels.h"
#include "UTF-8%BIG5-HKSCS2008/utf8_source.h"
#include "generic_iconv/conversion_loop.h"
#include "generic_iconv/fast_path_driver.h"

namespace hkiconv {

using utf8_big5hk::Kernels;
using fast_path::Level;

namespace {

// The engine's loop, except that a character BIG5-HKSCS has no code for
// stops the call in front of it unless a behaviour bit says what to do with
// it: a caller that asked for nothing must not get a question mark in its
// text and a count it may not look at.
struct Utf8Big5hkLoopOps : DescriptorLoopOps {
    static constexpr bool kNonIdenticalStops = true;
};

}  // namespace

bool Kernels::plain_state(const conv_state *st) noexcept {
    return st->from_enc == &utf8_strict_source_desc && st->to_enc == &big5hk2008_desc && st->from_wchar == 0 &&
           st->to_wchar == 0 && st->comp_mode == 0 && st->comp_tab == unicode_comp_hk_tab &&
           st->comp_tab_len == 4 && (st->behavior & kUnhexBits) == 0 && st->hex_buf_len == 0 &&
           st->comp_buf_len == 0;
}

bool utf8_big5hk_plain_state(const conv_state *st) noexcept { return Kernels::plain_state(st); }

unsigned int utf8_big5hk_convert_generic(conv_state *st, const unsigned char **inbuf, unsigned int *inbytesleft,
                                         unsigned char **outbuf, unsigned int *outbytesleft) noexcept {
    return run_conversion_loop<Utf8Big5hkLoopOps>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

unsigned int utf8_big5hk_convert(conv_state *st, const unsigned char **inbuf, unsigned int *inbytesleft,
                                 unsigned char **outbuf, unsigned int *outbytesleft) noexcept {
    return fast_path::run_loop<Kernels, Level::avx512>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

unsigned int utf8_big5hk_convert_avx2(conv_state *st, const unsigned char **inbuf, unsigned int *inbytesleft,
                                      unsigned char **outbuf, unsigned int *outbytesleft) noexcept {
    return fast_path::run_loop<Kernels, Level::avx2>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

unsigned int utf8_big5hk_convert_portable(conv_state *st, const unsigned char **inbuf, unsigned int *inbytesleft,
                                          unsigned char **outbuf, unsigned int *outbytesleft) noexcept {
    return fast_path::run_loop<Kernels, Level::baseline>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

unsigned int Kernels::loop_call(conv_state *st, const char **inbuf, unsigned int *inbytesleft, char **outbuf,
                                unsigned int *outbytesleft) noexcept {
    return fast_path::loop_call<Kernels>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

unsigned int pairing_iconv(conv_state *st, const char **inbuf, unsigned int *inbytesleft, char **outbuf,
                           unsigned int *outbytesleft) noexcept {
    // Flushes, and calls the engine would refuse, are the engine's.
    if (st == nullptr || inbuf == nullptr || *inbuf == nullptr || outbuf == nullptr)
        return _generic_iconv(st, inbuf, inbytesleft, outbuf, outbytesleft);
    if (Kernels::plain_state(st)) return Kernels::loop_call(st, inbuf, inbytesleft, outbuf, outbytesleft);
    const auto *in = reinterpret_cast<const unsigned char *>(*inbuf);
    auto *out = reinterpret_cast<unsigned char *>(*outbuf);
    const unsigned int result = utf8_big5hk_convert_generic(st, &in, inbytesleft, &out, outbytesleft);
    *inbuf = reinterpret_cast<const char *>(in);
    *outbuf = reinterpret_cast<char *>(out);
    return result;
}

}  // namespace hkiconv

// The UTF-8 to BIG5-HKSCS pairing's fast path, put together: the module's
// loop with the bulk step in front of the per-character step, for the
// state the module opens; the driver (generic_iconv/fast_path_driver.h)
// chooses the processor level, and the kernels are in
// utf8_big5hk_baseline.cpp, _avx2.cpp and _avx512.cpp.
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

// Calls shorter than this, in stream mode, try the bulk step alone first.
constexpr unsigned int kShortCallEnd = 64;

// Whether rest, what the bulk step left of a stream piece, is only the
// start of a well-formed UTF-8 form that the piece's end cuts off, which
// the module's reader leaves for the next call with EINVAL.
[[nodiscard]] constexpr bool cut_character(const unsigned char *rest, unsigned int rest_len) noexcept {
    const unsigned int b0 = rest[0];
    const unsigned int length = b0 >= 0xC2 && b0 <= 0xDF   ? 2
                                : b0 >= 0xE0 && b0 <= 0xEF ? 3
                                : b0 >= 0xF0 && b0 <= 0xF4 ? 4
                                                           : 0;
    if (length <= rest_len) return false;
    for (unsigned int i = 1; i < rest_len; ++i) {
        unsigned int lo = 0x80, hi = 0xBF;
        if (i == 1) {
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        }
        if (rest[i] < lo || rest[i] > hi) return false;
    }
    return true;
}

// A short stream call in the plain state: the bulk step, and the two
// outcomes that are most of such calls answered here, as the loop would
// answer them: all the input converted, or all but a character cut off by
// the end of the piece. Anything else goes on in the loop from where the
// step stopped, as it would after the loop's own bulk step.
[[gnu::noinline]] unsigned int short_call(conv_state *st, const char **inbuf, unsigned int *inbytesleft,
                                          char **outbuf, unsigned int *outbytesleft) noexcept {
    const auto *in = reinterpret_cast<const unsigned char *>(*inbuf);
    auto *out = reinterpret_cast<unsigned char *>(*outbuf);
    const unsigned char *const in_end = in + *inbytesleft;
    unsigned char *const out_end = out + *outbytesleft;
    const fast_path::BulkPositions end = Kernels::bulk<Level::baseline>(false, in, in_end, out, out_end);
    const auto in_rest = static_cast<unsigned int>(in_end - end.in);
    const auto out_rest = static_cast<unsigned int>(out_end - end.out);
    *inbuf = reinterpret_cast<const char *>(end.in);
    *inbytesleft = in_rest;
    *outbuf = reinterpret_cast<char *>(end.out);
    *outbytesleft = out_rest;
    const bool whole = in_rest == 0;
    if (whole || (in_rest < 4 && out_rest > 0 && cut_character(end.in, in_rest))) {
        start_conversion_call(st);
        if (!whole) st->_errno = EINVAL;
        return end_conversion_call<fast_path::LoopOps<Kernels, Level::avx512>>(st, in_rest, out_rest);
    }
    return Kernels::loop_call(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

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

[[gnu::noinline]] unsigned int Kernels::loop_call(conv_state *st, const char **inbuf, unsigned int *inbytesleft,
                                                  char **outbuf, unsigned int *outbytesleft) noexcept {
    return fast_path::loop_call<Kernels>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

unsigned int pairing_iconv(conv_state *st, const char **inbuf, unsigned int *inbytesleft, char **outbuf,
                           unsigned int *outbytesleft) noexcept {
    // Flushes, and calls the engine would refuse, are the engine's.
    if (st == nullptr || inbuf == nullptr || *inbuf == nullptr || outbuf == nullptr)
        return _generic_iconv(st, inbuf, inbytesleft, outbuf, outbytesleft);
    if (Kernels::plain_state(st)) {
        if (*inbytesleft < kShortCallEnd && st->via_iconvstr == 0)
            return short_call(st, inbuf, inbytesleft, outbuf, outbytesleft);
        return Kernels::loop_call(st, inbuf, inbytesleft, outbuf, outbytesleft);
    }
    const auto *in = reinterpret_cast<const unsigned char *>(*inbuf);
    auto *out = reinterpret_cast<unsigned char *>(*outbuf);
    const unsigned int result = utf8_big5hk_convert_generic(st, &in, inbytesleft, &out, outbytesleft);
    *inbuf = reinterpret_cast<const char *>(in);
    *outbuf = reinterpret_cast<char *>(out);
    return result;
}

}  // namespace hkiconv

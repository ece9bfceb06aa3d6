// The BIG5-HKSCS to UTF-8 pairing's fast path, put together: the engine's
// loop with the pairing's bulk step in front of the per-character step, and
// the dispatch that decides, call by call, whether a call may take it. The
// driver (fast_path_driver.h) chooses the processor level; the kernels of
// each level are in big5hk_utf8_baseline.cpp, _avx2.cpp and _avx512.cpp.
//
// The bulk step converts only what the generic per-character step would
// convert as "read, map, write whole": ASCII (a NUL only outside one-shot
// mode) and the double-byte characters that have a cell in the index. It
// stops before anything else (an illegal or unmapped byte pair, one of the
// four composed characters, a NUL in one-shot mode, a character cut off by
// the end of the input, a character that does not fit the output) and
// leaves it to the per-character step, which treats it through the
// descriptors exactly as the generic loop does. The output buffer beyond
// the returned position keeps what it held: a form stored with bytes to
// spare is always followed by a form that covers them, and the one wide
// store that ends an ASCII run or a cut block either is masked to its
// bytes or puts back the bytes it read beyond them.
#define ICV_SOURCE_FILE "BIG5-HKSCS2008%UTF-8/big5hk_utf8_fast"
#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_fast.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_kernels.h"
#include "generic_iconv/fast_path_driver.h"
#include "encodings/BIG5-HKSCS2008.h"
#include "generic_iconv/conversion_loop.h"
#include "generic_iconv/pairing_entry.h"

namespace hkiconv {

using big5hk_utf8::Kernels;
using fast_path::Level;

#if defined(__SSE2__) && defined(__x86_64__)
namespace {

// The plain state's descriptors and composition fields, laid out as they
// lie in a conv_state, so that each run of 16 bytes is compared at once.
struct alignas(16) PlainEncodings {
    const encoding_desc *from_enc;
    const encoding_desc *to_enc;
};
// (comp_tab follows a 32-bit field there, hence packed.)
struct [[gnu::packed, gnu::aligned(16)]] PlainComposition {
    int comp_mode;
    const comp_entry *comp_tab;
    unsigned int comp_tab_len;
};
static_assert(offsetof(conv_state, to_enc) - offsetof(conv_state, from_enc) == offsetof(PlainEncodings, to_enc));
static_assert(offsetof(conv_state, comp_tab) - offsetof(conv_state, comp_mode) == offsetof(PlainComposition, comp_tab) &&
              offsetof(conv_state, comp_tab_len) - offsetof(conv_state, comp_mode) ==
                  offsetof(PlainComposition, comp_tab_len));
static_assert(sizeof(PlainEncodings) == 16 && sizeof(PlainComposition) == 16);
static_assert(offsetof(conv_state, to_wchar) == offsetof(conv_state, from_wchar) + 4);

constexpr PlainEncodings kPlainEncodings = {&big5hk2008_desc, &utf8_desc};
constexpr PlainComposition kPlainComposition = {1, unicode_comp_hk_tab, 4};

}  // namespace
#endif

// Every call asks this first; the fields that lie side by side are read
// together where the processor can.
bool Kernels::plain_state(const conv_state *st) noexcept {
#if defined(__SSE2__) && defined(__x86_64__)
    std::uint64_t wide = 0;
    std::memcpy(&wide, &st->from_wchar, sizeof wide);
    const __m128i enc = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(&st->from_enc)),
                                        _mm_load_si128(reinterpret_cast<const __m128i *>(&kPlainEncodings)));
    const __m128i comp = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(&st->comp_mode)),
                                         _mm_load_si128(reinterpret_cast<const __m128i *>(&kPlainComposition)));
    return _mm_movemask_epi8(_mm_and_si128(enc, comp)) == 0xFFFF && wide == 0 && (st->behavior & kUnhexBits) == 0 &&
           st->hex_buf_len == 0 && st->comp_buf_len == 0;
#else
    return st->from_enc == &big5hk2008_desc && st->to_enc == &utf8_desc && st->from_wchar == 0 &&
           st->to_wchar == 0 && st->comp_mode == 1 && st->comp_tab == unicode_comp_hk_tab &&
           st->comp_tab_len == 4 && (st->behavior & kUnhexBits) == 0 && st->hex_buf_len == 0 &&
           st->comp_buf_len == 0;
#endif
}

bool big5hk_utf8_plain_state(const conv_state *st) noexcept { return Kernels::plain_state(st); }

unsigned int big5hk_utf8_convert(conv_state *st, const unsigned char **inbuf, unsigned int *inbytesleft,
                                 unsigned char **outbuf, unsigned int *outbytesleft) noexcept {
    return fast_path::run_loop<Kernels, Level::avx512>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

unsigned int big5hk_utf8_convert_avx2(conv_state *st, const unsigned char **inbuf, unsigned int *inbytesleft,
                                      unsigned char **outbuf, unsigned int *outbytesleft) noexcept {
    return fast_path::run_loop<Kernels, Level::avx2>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

unsigned int big5hk_utf8_convert_portable(conv_state *st, const unsigned char **inbuf, unsigned int *inbytesleft,
                                          unsigned char **outbuf, unsigned int *outbytesleft) noexcept {
    return fast_path::run_loop<Kernels, Level::baseline>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

// Out of line, as short_call is, so that the entry keeps no registers of its
// own: it tests the call and passes it on.
[[gnu::noinline]] unsigned int Kernels::loop_call(conv_state *st, const char **inbuf, unsigned int *inbytesleft,
                                                  char **outbuf, unsigned int *outbytesleft) noexcept {
    return fast_path::loop_call<Kernels>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

unsigned int pairing_iconv(conv_state *st, const char **inbuf, unsigned int *inbytesleft, char **outbuf,
                           unsigned int *outbytesleft) noexcept {
    return fast_path::iconv_call<Kernels>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

}  // namespace hkiconv

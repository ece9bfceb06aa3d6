// The kernels of the BIG5-HKSCS to UTF-8 fast path, as the driver
// (fast_path_driver.h) sees them: the members its templates call. Each processor level defines its own in a
// file of its own:
//
//   big5hk_utf8_baseline.cpp  the bulk step for every processor (SSE2 where
//                             the target has it, 8 bytes a word otherwise);
//   big5hk_utf8_avx2.cpp      the bulk step with runs of eight 3-byte forms
//                             a block, handing text that switches often
//                             to the short road's windows;
//   big5hk_utf8_avx512.cpp    the bulk step choosing by the input between
//                             ASCII runs, blocks of sixteen pairs (3-byte
//                             ideographs by fixed shuffles) and windows of
//                             sixteen bytes, and the short road: those
//                             windows for calls of 12 to 63 bytes;
//   big5hk_utf8_avx2_short.cpp the short road where the processor has AVX2
//                             and not AVX-512: the same windows, packed by
//                             shuffles, also in a loop for the AVX2 step;
//
// and big5hk_utf8_fast.cpp defines the rest: the plain-state check and the
// loop.
#ifndef HKICONV_BIG5HK_UTF8_KERNELS_H
#define HKICONV_BIG5HK_UTF8_KERNELS_H

#include <cstddef>

#include "generic_iconv/fast_path_levels.h"
#include "encodings/BIG5-HKSCS2008_layout.h"
#include "hkiconv/icv_module.h"

namespace hkiconv::big5hk_utf8 {

using fast_path::BulkPositions;
using fast_path::Level;

struct Kernels {
    // On AVX-512 and AVX2, spans of kShortCallMin input bytes and more, but
    // fewer than kShortCallEnd, go by the windows of the short road (a whole
    // call of that size, or what the loop has left of a larger one); below
    // it the scalar step is the quicker, and from kShortCallEnd on the
    // blocks.
    static constexpr unsigned int kShortCallMin = 12;
    static constexpr unsigned int kShortCallEnd = 64;
    // A window of the short road: sixteen bytes, which become 32 at most.
    static constexpr std::ptrdiff_t kWindow = 16;
    static constexpr std::ptrdiff_t kWindowRoom = 32;
    // An AVX2 window writes up to sixteen bytes beyond its output, and puts
    // them back.
    static constexpr std::ptrdiff_t kWindowRoomAvx2 = 48;

    // Each level's file defines its bulk<>; big5hk_utf8_avx512.cpp also
    // short_bulk, one_window<> and short_call (the AVX-512 and the baseline
    // short road); big5hk_utf8_avx2_short.cpp the same three for AVX2;
    // big5hk_utf8_fast.cpp loop_call and plain_state.
    template <Level kLevel>
    [[nodiscard]] static BulkPositions bulk(bool nul_stops, const unsigned char *in, const unsigned char *in_end,
                                            unsigned char *out, unsigned char *out_end) noexcept;
    [[nodiscard]] static BulkPositions short_bulk(bool nul_stops, const unsigned char *in,
                                                  const unsigned char *in_end, unsigned char *out,
                                                  unsigned char *out_end) noexcept;
    template <bool kNulStops>
    [[nodiscard]] static BulkPositions one_window(const unsigned char *in, const unsigned char *in_end,
                                                  unsigned char *out) noexcept;
    [[nodiscard]] static unsigned int short_call(conv_state *st, const char **inbuf, unsigned int *inbytesleft,
                                                 char **outbuf, unsigned int *outbytesleft) noexcept;
    // The same three for the AVX2 short road, in big5hk_utf8_avx2_short.cpp.
    [[nodiscard]] static BulkPositions short_bulk_avx2(bool nul_stops, const unsigned char *in,
                                                       const unsigned char *in_end, unsigned char *out,
                                                       unsigned char *out_end) noexcept;
    template <bool kNulStops>
    [[nodiscard]] static BulkPositions one_window_avx2(const unsigned char *in, const unsigned char *in_end,
                                                       unsigned char *out) noexcept;
    [[nodiscard]] static unsigned int short_call_avx2(conv_state *st, const char **inbuf,
                                                      unsigned int *inbytesleft, char **outbuf,
                                                      unsigned int *outbytesleft) noexcept;
    // The AVX2 bulk step's windows for text that switches between ASCII and
    // pairs every few characters, also in big5hk_utf8_avx2_short.cpp: full
    // windows from in while limit is 32 bytes away or more and what is
    // ahead is neither all ASCII nor all pairs. limit must leave room for
    // twice the bytes converted and 4 more; called only where the AVX2
    // short road may be.
    template <bool kNulStops>
    [[nodiscard]] static BulkPositions switch_windows_avx2(const unsigned char *in, const unsigned char *limit,
                                                           unsigned char *out) noexcept;
    [[nodiscard]] static unsigned int loop_call(conv_state *st, const char **inbuf, unsigned int *inbytesleft,
                                                char **outbuf, unsigned int *outbytesleft) noexcept;
    [[nodiscard]] static bool plain_state(const conv_state *st) noexcept;
    // BIG5-HKSCS keeps no state between characters.
    static constexpr bool kSourceKeepsState = false;

    // A lead byte at the very end of a stream piece waits for its trail.
    static constexpr unsigned int kLongestCut = 1;
    [[nodiscard]] static constexpr bool cut_character(const unsigned char *rest, unsigned int rest_len) noexcept {
        return rest_len == 1 && is_big5_lead(*rest);
    }
};

template <>
BulkPositions Kernels::bulk<Level::baseline>(bool, const unsigned char *, const unsigned char *, unsigned char *,
                                             unsigned char *) noexcept;
template <>
BulkPositions Kernels::bulk<Level::avx2>(bool, const unsigned char *, const unsigned char *, unsigned char *,
                                         unsigned char *) noexcept;
template <>
BulkPositions Kernels::bulk<Level::avx512>(bool, const unsigned char *, const unsigned char *, unsigned char *,
                                           unsigned char *) noexcept;

template <>
BulkPositions Kernels::one_window<false>(const unsigned char *, const unsigned char *, unsigned char *) noexcept;
template <>
BulkPositions Kernels::one_window<true>(const unsigned char *, const unsigned char *, unsigned char *) noexcept;
template <>
BulkPositions Kernels::one_window_avx2<false>(const unsigned char *, const unsigned char *, unsigned char *) noexcept;
template <>
BulkPositions Kernels::one_window_avx2<true>(const unsigned char *, const unsigned char *, unsigned char *) noexcept;
template <>
BulkPositions Kernels::switch_windows_avx2<false>(const unsigned char *, const unsigned char *,
                                                  unsigned char *) noexcept;
template <>
BulkPositions Kernels::switch_windows_avx2<true>(const unsigned char *, const unsigned char *,
                                                 unsigned char *) noexcept;

}  // namespace hkiconv::big5hk_utf8

#endif

// The kernels of the UTF-8 to BIG5-HKSCS fast path, as the driver
// (generic_iconv/fast_path_driver.h) sees them. Each processor level's bulk
// step is in a file of its own:
//
//   utf8_big5hk_baseline.cpp  for every processor: ASCII runs 16 bytes at a
//                             time (SSE2), blocks of five 3-byte forms
//                             checked and decoded at once in calls of 64
//                             bytes and more, the other characters one by
//                             one through the dense index;
//   utf8_big5hk_avx2.cpp      the same with ASCII runs 32 bytes at a time,
//                             blocks of eight 3-byte forms checked and
//                             decoded at once, and windows of 32 bytes of
//                             ASCII and 3-byte forms written by pshufb for
//                             text that switches between the two;
//   utf8_big5hk_avx512.cpp    the same runs, and windows of 64 bytes of
//                             ASCII and 3-byte forms packed by compression
//                             and written by masked stores (AVX-512 BW and
//                             VBMI2);
//
// and utf8_big5hk_fast.cpp defines the rest: the plain-state check, the
// loop, and the pairing's own short road for stream calls below 64 bytes
// (the driver's short road, with its AVX-512 windows, is not used).
#ifndef HKICONV_UTF8_BIG5HK_KERNELS_H
#define HKICONV_UTF8_BIG5HK_KERNELS_H

#include <cstddef>

#include "generic_iconv/fast_path_levels.h"
#include "hkiconv/icv_module.h"

namespace hkiconv::utf8_big5hk {

using fast_path::BulkPositions;
using fast_path::Level;

struct Kernels {
    // No span takes the short road (the range is empty); from kShortCallEnd
    // bytes on the vector levels take the input.
    static constexpr unsigned int kShortCallMin = 32;
    static constexpr unsigned int kShortCallEnd = 32;
    static constexpr std::ptrdiff_t kWindow = 0;
    static constexpr std::ptrdiff_t kWindowRoom = 0;

    template <Level kLevel>
    [[nodiscard]] static BulkPositions bulk(bool nul_stops, const unsigned char *in, const unsigned char *in_end,
                                            unsigned char *out, unsigned char *out_end) noexcept;
    // The baseline step (the driver names it; no span reaches it here).
    [[nodiscard]] static BulkPositions short_bulk(bool nul_stops, const unsigned char *in,
                                                  const unsigned char *in_end, unsigned char *out,
                                                  unsigned char *out_end) noexcept;
    [[nodiscard]] static unsigned int loop_call(conv_state *st, const char **inbuf, unsigned int *inbytesleft,
                                                char **outbuf, unsigned int *outbytesleft) noexcept;
    [[nodiscard]] static bool plain_state(const conv_state *st) noexcept;
    // The UTF-8 reader keeps no state between characters.
    static constexpr bool kSourceKeepsState = false;
    // A character without a BIG5-HKSCS code stops the call in front of it
    // unless a behaviour bit says what to do with it, as in the module's
    // loop for every other state.
    static constexpr bool kNonIdenticalStops = true;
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

}  // namespace hkiconv::utf8_big5hk

#endif

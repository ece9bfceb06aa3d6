// The bulk step for every processor: ASCII runs copied 16 bytes a store
// (SSE2, which every x86-64 processor has), byte by byte elsewhere, and the
// other characters one by one through the dense index.
#define ICV_SOURCE_FILE "UTF-8%BIG5-HKSCS2008/utf8_big5hk_baseline"
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "UTF-8%BIG5-HKSCS2008/utf8_big5hk_index.h"
#include "UTF-8%BIG5-HKSCS2008/utf8_big5hk_kernels.h"

namespace hkiconv::utf8_big5hk {
namespace {

struct BaselineLevel {
    static constexpr bool kHasBlocks = false;
    static constexpr bool kHasWindows = false;
    template <bool>
    static bool windows(const unsigned char *&, const unsigned char *, unsigned char *&, unsigned char *,
                        bool &) noexcept {
        return false;
    }
    static bool blocks(const unsigned char *&, const unsigned char *, unsigned char *&, unsigned char *) noexcept {
        return false;
    }
#if defined(__SSE2__)
    static constexpr std::ptrdiff_t kWidth = 16;
    template <bool kNulStops>
    [[nodiscard]] static unsigned int stop_mask(const unsigned char *in) noexcept {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        unsigned int mask = static_cast<unsigned int>(_mm_movemask_epi8(v));
        if constexpr (kNulStops)
            mask |= static_cast<unsigned int>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
        return mask;
    }
    // Runs of ASCII by 128 bytes: eight loads before the one test keep
    // the loads ahead of the stores.
    static constexpr std::ptrdiff_t kLongRun = 128;
    // kLongRun bytes copied if they are all ASCII (without a NUL, in
    // one-shot mode); false, without writing, otherwise.
    template <bool kNulStops>
    [[nodiscard]] static bool copy_long(unsigned char *out, const unsigned char *in) noexcept {
        const auto *p = reinterpret_cast<const __m128i *>(in);
        __m128i v[8];
        for (int i = 0; i < 8; ++i) v[i] = _mm_loadu_si128(p + i);
        __m128i any = _mm_or_si128(_mm_or_si128(_mm_or_si128(v[0], v[1]), _mm_or_si128(v[2], v[3])),
                                   _mm_or_si128(_mm_or_si128(v[4], v[5]), _mm_or_si128(v[6], v[7])));
        if constexpr (kNulStops) {
            const __m128i least =
                _mm_min_epu8(_mm_min_epu8(_mm_min_epu8(v[0], v[1]), _mm_min_epu8(v[2], v[3])),
                             _mm_min_epu8(_mm_min_epu8(v[4], v[5]), _mm_min_epu8(v[6], v[7])));
            any = _mm_or_si128(any, _mm_cmpeq_epi8(least, _mm_setzero_si128()));
        }
        if (_mm_movemask_epi8(any) != 0) return false;
        auto *q = reinterpret_cast<__m128i *>(out);
        for (int i = 0; i < 8; ++i) _mm_storeu_si128(q + i, v[i]);
        return true;
    }
    static void copy(unsigned char *out, const unsigned char *in) noexcept {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_loadu_si128(reinterpret_cast<const __m128i *>(in)));
    }
    // The bytes of a block where mask is FF, the output's own elsewhere.
    static void copy_prefix(unsigned char *out, const unsigned char *in, const unsigned char *mask) noexcept {
        const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i *>(mask));
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i *>(out));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_or_si128(_mm_and_si128(m, v), _mm_andnot_si128(m, old)));
    }
#else
    static constexpr std::ptrdiff_t kWidth = 0;
    static constexpr std::ptrdiff_t kLongRun = 0;
    template <bool>
    [[nodiscard]] static unsigned int stop_mask(const unsigned char *) noexcept { return 1; }
    template <bool>
    [[nodiscard]] static bool copy_long(unsigned char *, const unsigned char *) noexcept { return false; }
    static void copy(unsigned char *, const unsigned char *) noexcept {}
    static void copy_prefix(unsigned char *, const unsigned char *, const unsigned char *) noexcept {}
#endif
};

#include "UTF-8%BIG5-HKSCS2008/utf8_big5hk_bulk.inc"

}  // namespace

template <>
BulkPositions Kernels::bulk<Level::baseline>(bool nul_stops, const unsigned char *in, const unsigned char *in_end,
                                             unsigned char *out, unsigned char *out_end) noexcept {
    return bulk_step<BaselineLevel>(nul_stops, in, in_end, out, out_end);
}

BulkPositions Kernels::short_bulk(bool nul_stops, const unsigned char *in, const unsigned char *in_end,
                                  unsigned char *out, unsigned char *out_end) noexcept {
    return bulk_step<BaselineLevel>(nul_stops, in, in_end, out, out_end);
}

}  // namespace hkiconv::utf8_big5hk

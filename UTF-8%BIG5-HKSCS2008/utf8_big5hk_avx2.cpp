// The AVX2 bulk step of the UTF-8 to BIG5-HKSCS fast path: ASCII runs
// copied 32 bytes a store, the other characters as in the baseline step.
// Called only when the processor has AVX2; the AVX-512 level takes it too.
#define ICV_SOURCE_FILE "UTF-8%BIG5-HKSCS2008/utf8_big5hk_avx2"
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "UTF-8%BIG5-HKSCS2008/utf8_big5hk_index.h"
#include "UTF-8%BIG5-HKSCS2008/utf8_big5hk_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Everything from here to the end of the region is compiled for AVX2.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace hkiconv::utf8_big5hk {
namespace {

struct Avx2Level {
    static constexpr std::ptrdiff_t kWidth = 32;
    template <bool kNulStops>
    [[nodiscard]] static unsigned int stop_mask(const unsigned char *in) noexcept {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
        unsigned int mask = static_cast<unsigned int>(_mm256_movemask_epi8(v));
        if constexpr (kNulStops)
            mask |= static_cast<unsigned int>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
        return mask;
    }
    static void copy(unsigned char *out, const unsigned char *in) noexcept {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in)));
    }
    // The bytes of a block where mask is FF, the output's own elsewhere.
    static void copy_prefix(unsigned char *out, const unsigned char *in, const unsigned char *mask) noexcept {
        const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(mask));
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
        const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(out));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_blendv_epi8(old, v, m));
    }
};

#include "UTF-8%BIG5-HKSCS2008/utf8_big5hk_bulk.inc"

}  // namespace

template <>
BulkPositions Kernels::bulk<Level::avx2>(bool nul_stops, const unsigned char *in, const unsigned char *in_end,
                                         unsigned char *out, unsigned char *out_end) noexcept {
    return bulk_step<Avx2Level>(nul_stops, in, in_end, out, out_end);
}

template <>
BulkPositions Kernels::bulk<Level::avx512>(bool nul_stops, const unsigned char *in, const unsigned char *in_end,
                                           unsigned char *out, unsigned char *out_end) noexcept {
    return bulk_step<Avx2Level>(nul_stops, in, in_end, out, out_end);
}

}  // namespace hkiconv::utf8_big5hk

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else
// Without vector levels the driver takes only the baseline step.
namespace hkiconv::utf8_big5hk {
template <>
BulkPositions Kernels::bulk<Level::avx2>(bool nul_stops, const unsigned char *in, const unsigned char *in_end,
                                         unsigned char *out, unsigned char *out_end) noexcept {
    return bulk<Level::baseline>(nul_stops, in, in_end, out, out_end);
}
template <>
BulkPositions Kernels::bulk<Level::avx512>(bool nul_stops, const unsigned char *in, const unsigned char *in_end,
                                           unsigned char *out, unsigned char *out_end) noexcept {
    return bulk<Level::baseline>(nul_stops, in, in_end, out, out_end);
}
}  // namespace hkiconv::utf8_big5hk
#endif

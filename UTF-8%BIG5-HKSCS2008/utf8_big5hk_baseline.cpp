// The bulk step for every processor: ASCII runs copied 16 bytes a store
// (SSE2, which every x86-64 processor has), byte by byte elsewhere, runs of
// 3-byte forms by blocks of five (SSE2, without pshufb), and the other
// characters one by one through the dense index.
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
    static constexpr bool kHasWindows = false;
    template <bool>
    static bool windows(const unsigned char *&, const unsigned char *, unsigned char *&, unsigned char *,
                        bool &) noexcept {
        return false;
    }
#if defined(__SSE2__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Runs of five 3-byte forms with a cell each, 15 bytes to 10: one
    // 16-byte test of the leads, continuations and overlong forms for the
    // five, the code point of every place computed at once in 16-bit lanes
    // (as if a form began there) and read back at the five leads, the five
    // look-ups issued before one test of their codes. Stops, without
    // writing, at a block that holds anything else; false when it took no
    // block.
    static constexpr bool kHasBlocks = true;
    static bool blocks(const unsigned char *&in, const unsigned char *in_end, unsigned char *&out,
                       unsigned char *out_end) noexcept {
        const __m128i form_mask = _mm_setr_epi8(-16, -64, -64, -16, -64, -64, -16, -64, -64, -16, -64, -64, -16,
                                                -64, -64, 0);
        const __m128i form_bits = _mm_setr_epi8(-32, -128, -128, -32, -128, -128, -32, -128, -128, -32, -128,
                                                -128, -32, -128, -128, 0);
        // A lead's low four bits and its second byte's 0x20 are all zero
        // only in an overlong form.
        const __m128i value_bits = _mm_setr_epi8(15, 32, 0, 15, 32, 0, 15, 32, 0, 15, 32, 0, 15, 32, 0, 0);
        const __m128i low6 = _mm_set1_epi16(0x3F);
        const __m128i zero = _mm_setzero_si128();
        const unsigned char *const start = in;
        while (in_end - in >= 16 && out_end - out >= 10) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
            const __m128i bits = _mm_and_si128(v, value_bits);
            const unsigned int overlong = static_cast<unsigned int>(
                _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(bits, _mm_srli_si128(bits, 1)), zero)));
            const unsigned int forms =
                static_cast<unsigned int>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, form_mask), form_bits)));
            if ((forms ^ 0xFFFFu) != 0 || (overlong & 0x1249u) != 0) break;
            const __m128i v1 = _mm_srli_si128(v, 1);
            const __m128i v2 = _mm_srli_si128(v, 2);
            // The 16-bit shift drops the lead's top four bits.
            const __m128i cp_lo = _mm_or_si128(
                _mm_or_si128(_mm_slli_epi16(_mm_unpacklo_epi8(v, zero), 12),
                             _mm_slli_epi16(_mm_and_si128(_mm_unpacklo_epi8(v1, zero), low6), 6)),
                _mm_and_si128(_mm_unpacklo_epi8(v2, zero), low6));
            const __m128i cp_hi = _mm_or_si128(
                _mm_or_si128(_mm_slli_epi16(_mm_unpackhi_epi8(v, zero), 12),
                             _mm_slli_epi16(_mm_and_si128(_mm_unpackhi_epi8(v1, zero), low6), 6)),
                _mm_and_si128(_mm_unpackhi_epi8(v2, zero), low6));
            alignas(16) std::uint16_t cps[16];
            _mm_store_si128(reinterpret_cast<__m128i *>(cps), cp_lo);
            _mm_store_si128(reinterpret_cast<__m128i *>(cps + 8), cp_hi);
            // Read back from memory: the compiler would take each lane out
            // of the register with more instructions.
            asm("" ::: "memory");
            const std::uint64_t c0 = bmp_code(cps[0]), c1 = bmp_code(cps[3]), c2 = bmp_code(cps[6]);
            const std::uint64_t c3 = bmp_code(cps[9]);
            const std::uint32_t c4 = bmp_code(cps[12]);
            const std::uint64_t four = (c0 << 48) | (c1 << 32) | (c2 << 16) | c3;
            // Any of the four codes 0 (no cell), or the fifth.
            constexpr std::uint64_t kOnes = 0x0001000100010001u;
            if ((((four - kOnes) & ~four & (kOnes << 15)) | static_cast<std::uint64_t>(c4 == 0)) != 0) break;
            // Lead bytes first.
            const std::uint64_t swapped = __builtin_bswap64(four);
            const auto fifth = static_cast<std::uint16_t>(__builtin_bswap16(static_cast<std::uint16_t>(c4)));
            std::memcpy(out, &swapped, 8);
            std::memcpy(out + 8, &fifth, 2);
            in += 15;
            out += 10;
        }
        return in != start;
    }
#else
    static constexpr bool kHasBlocks = false;
    static bool blocks(const unsigned char *&, const unsigned char *, unsigned char *&, unsigned char *) noexcept {
        return false;
    }
#endif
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

// Short calls (the 16-byte stream calls of every level) without the
// blocks, whose tries would cost them more than they save.
struct ShortLevel : BaselineLevel {
    static constexpr bool kHasBlocks = false;
};

#include "UTF-8%BIG5-HKSCS2008/utf8_big5hk_bulk.inc"

}  // namespace

template <>
BulkPositions Kernels::bulk<Level::baseline>(bool nul_stops, const unsigned char *in, const unsigned char *in_end,
                                             unsigned char *out, unsigned char *out_end) noexcept {
    if (in_end - in < 64) return bulk_step<ShortLevel>(nul_stops, in, in_end, out, out_end);
    return bulk_step<BaselineLevel>(nul_stops, in, in_end, out, out_end);
}

BulkPositions Kernels::short_bulk(bool nul_stops, const unsigned char *in, const unsigned char *in_end,
                                  unsigned char *out, unsigned char *out_end) noexcept {
    return bulk_step<ShortLevel>(nul_stops, in, in_end, out, out_end);
}

}  // namespace hkiconv::utf8_big5hk

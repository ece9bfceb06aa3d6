// The AVX2 bulk step of the UTF-8 to BIG5-HKSCS fast path: ASCII runs
// copied 32 and 128 bytes at a time, runs of 3-byte forms by blocks of
// eight, windows of 32 bytes of ASCII and 3-byte forms, the other
// characters as in the baseline step.
// Called only when the processor has AVX2 (and not the AVX-512 level's
// features, or HKICONV_ISA=avx2).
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

// For each set of the eight bytes of a vector half, as the bits of a
// byte: the indices of the bytes in it, first ones first, for pshufb.
struct CompressTable {
    alignas(64) std::uint64_t entry[256];
};
constexpr CompressTable make_compress_table() {
    CompressTable t{};
    for (unsigned int m = 0; m < 256; ++m) {
        std::uint64_t e = 0;
        unsigned int k = 0;
        for (unsigned int i = 0; i < 8; ++i)
            if ((m >> i) & 1u) e |= std::uint64_t{i} << (8 * k++);
        t.entry[m] = e;
    }
    return t;
}
constexpr CompressTable kCompress = make_compress_table();

// For n from 0 to 16, the pshufb indices that take bytes n to n + 15 of
// two vectors side by side: from the first (low) and from the second
// (high), zero elsewhere.
struct ShiftTable {
    alignas(16) unsigned char low[17][16];
    alignas(16) unsigned char high[17][16];
};
constexpr ShiftTable make_shift_table() {
    ShiftTable t{};
    for (unsigned int n = 0; n <= 16; ++n) {
        for (unsigned int j = 0; j < 16; ++j) {
            const unsigned int at = n + j;
            t.low[n][j] = static_cast<unsigned char>(at < 16 ? at : 0x80);
            t.high[n][j] = static_cast<unsigned char>(at >= 16 ? at - 16 : 0x80);
        }
    }
    return t;
}
constexpr ShiftTable kShift = make_shift_table();

#include "UTF-8%BIG5-HKSCS2008/utf8_big5hk_avx2_runs.h"

// A code point with a code, whose look-up a window makes for the lead
// places it does not have.
constexpr std::uint16_t kSpareValue = 0x4E00;

struct Avx2Level : Avx2Runs {
    // Windows of 32 bytes of ASCII and 3-byte forms, while they come: the
    // window's bytes classified at once, each place's code point computed
    // as if a 3-byte form began there, the cells of the (at most ten)
    // forms looked up one by one whether or not the window has them all,
    // the codes put over the forms' first two bytes and the third bytes
    // squeezed out by pshufb, eight bytes at a time. A window ends before
    // the first byte it does not take (another form, a NUL in one-shot
    // mode) and before a form that this end cuts; a plane-2 form found
    // there is converted here, so that the windows go on after it. Stops,
    // without writing, at a window without a 3-byte form, with a form
    // without a code or overlong, or of ten forms alone (the block path's; at_run then says so).
    //
    // Each window writes up to eight bytes beyond what it converts, which
    // the next window's first store covers; the output's own bytes there
    // are kept in a register (the next sixteen bytes, as they were) and
    // put back when the windows stop.
    static constexpr bool kHasWindows = true;
    // The code point of a 3-byte form whose bytes are in the lanes of x0,
    // x1, x2 (16-bit lanes).
    [[nodiscard]] static __m256i form_value(__m256i x0, __m256i x1, __m256i x2) noexcept {
        return _mm256_or_si256(
            _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(x0, _mm256_set1_epi16(0x0F)), 12),
                            _mm256_slli_epi16(_mm256_and_si256(x1, _mm256_set1_epi16(0x3F)), 6)),
            _mm256_and_si256(x2, _mm256_set1_epi16(0x3F)));
    }
    // The bytes of the low half of x that mask names, first ones first.
    [[nodiscard]] static __m128i piece(__m128i x, unsigned int mask) noexcept {
        return _mm_shuffle_epi8(x, _mm_cvtsi64_si128(static_cast<long long>(kCompress.entry[mask])));
    }
    template <bool kNulStops>
    static bool windows(const unsigned char *&in_ref, const unsigned char *in_end, unsigned char *&out_ref,
                        unsigned char *out_end, bool &at_run) noexcept {
        const unsigned char *in = in_ref;
        unsigned char *out = out_ref;
        if (in_end - in < 48 || out_end - out < 64) return false;
        __m128i kept = _mm_loadu_si128(reinterpret_cast<const __m128i *>(out));
        alignas(32) std::uint16_t values[48];
        for (unsigned int i = 32; i < 48; ++i) values[i] = kSpareValue;
        alignas(32) unsigned char bytes[64];
        do {
            // A 4-byte form (plane 2 in Hong Kong text) where a window
            // ended, so that the windows go on after it.
            if (in[0] == 0xF0) {
                std::uint32_t w;
                std::memcpy(&w, in, 4);
                if ((w & 0xC0C0C0FFu) != 0x808080F0u) break;
                const std::uint32_t cp = ((w & 0x3F00u) << 4) | ((w >> 10) & 0xFC0u) | ((w >> 24) & 0x3Fu);
                if (cp < 0x10000 || cp >= kIndexEnd) break;
                const unsigned int code = index_code(cp);
                if (code == 0) break;
                const __m128i next1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(out + 16));
                const auto be = static_cast<std::uint16_t>(__builtin_bswap16(static_cast<std::uint16_t>(code)));
                std::memcpy(out, &be, 2);
                kept = _mm_or_si128(
                    _mm_shuffle_epi8(kept, _mm_load_si128(reinterpret_cast<const __m128i *>(kShift.low[2]))),
                    _mm_shuffle_epi8(next1, _mm_load_si128(reinterpret_cast<const __m128i *>(kShift.high[2]))));
                in += 4;
                out += 2;
                continue;
            }
            const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
            const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 1));
            const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 2));
            const auto ascii = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(b0));
            const auto leads = static_cast<std::uint32_t>(_mm256_movemask_epi8(
                _mm256_cmpeq_epi8(_mm256_and_si256(b0, _mm256_set1_epi8(-16)), _mm256_set1_epi8(-32))));
            // 10xxxxxx are the signed bytes below -64.
            const auto follow =
                static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(_mm256_set1_epi8(-64), b0)));
            // Overlong: E0 and a second byte below A0 (signed, below -96).
            const auto overlong = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(
                _mm256_cmpeq_epi8(b0, _mm256_set1_epi8(-32)), _mm256_cmpgt_epi8(_mm256_set1_epi8(-96), b1))));
            std::uint32_t other = ~(ascii | leads | follow) | overlong;
            if constexpr (kNulStops)
                other |= static_cast<std::uint32_t>(
                    _mm256_movemask_epi8(_mm256_cmpeq_epi8(b0, _mm256_setzero_si256())));
            const std::uint32_t need = (leads << 1) | (leads << 2);
            // The window ends before a form that its 32nd byte cuts, which
            // its last two bytes tell, so that the next window's start
            // waits for their load and a compare, not for the movemask
            // chain. Where that end is wrong (the window holds a byte it
            // does not take, a malformed form or a form that end cuts), the
            // masks give it: before the first byte the window does not take
            // (a lead of another length, say, which the per-character step
            // then takes), and before a form that this end cuts.
            std::uint32_t last;
            std::memcpy(&last, in + 28, 4);
            unsigned int end = (last >> 16 & 0xFF) >= 0xE0 ? 30 : 32;
            end = (last >> 24) >= 0xE0 ? 31 : end;
            std::uint32_t within = static_cast<std::uint32_t>((std::uint64_t{1} << end) - 1);
            if (((other | (need ^ follow) | (leads & ~(within >> 2))) & within) != 0) [[unlikely]] {
                end = static_cast<unsigned int>(
                    __builtin_ctzll(std::uint64_t{other} | (std::uint64_t{1} << 32)));
                within = static_cast<std::uint32_t>((std::uint64_t{1} << end) - 1);
                // The forms are checked up to the first end: a form that
                // the cut below would end in the middle (a lead and one
                // byte, then the lead that is cut) has a missing byte
                // there, not beyond.
                if (((need ^ follow) & within) != 0) break;
                const std::uint32_t cut = leads & within & ~(within >> 2);
                if (cut != 0) {
                    end = static_cast<unsigned int>(__builtin_ctz(cut));
                    within = (1u << end) - 1;
                }
            }
            const std::uint32_t whole = leads & within;
            if (whole == 0) break;
            // A window of ten forms alone is left to the block path.
            if (within == 0x3FFFFFFFu && (ascii & within) == 0) {
                at_run = true;
                break;
            }

            // Each place's code point as if a 3-byte form began there.
            _mm256_store_si256(reinterpret_cast<__m256i *>(values),
                               form_value(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(b0)),
                                          _mm256_cvtepu8_epi16(_mm256_castsi256_si128(b1)),
                                          _mm256_cvtepu8_epi16(_mm256_castsi256_si128(b2))));
            _mm256_store_si256(reinterpret_cast<__m256i *>(values + 16),
                               form_value(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(b0, 1)),
                                          _mm256_cvtepu8_epi16(_mm256_extracti128_si256(b1, 1)),
                                          _mm256_cvtepu8_epi16(_mm256_extracti128_si256(b2, 1))));
            _mm256_store_si256(reinterpret_cast<__m256i *>(bytes), b0);
            // Ten look-ups, the places the window lacks at 32 and on.
            // (More than ten whole forms do not fit in 32 bytes.)
            std::uint64_t places = whole | (std::uint64_t{0x3FF} << 32);
            for (int k = 0; k < 10; ++k) {
                const auto p = static_cast<unsigned int>(__builtin_ctzll(places));
                places &= places - 1;
                const auto be = static_cast<std::uint16_t>(
                    __builtin_bswap16(static_cast<std::uint16_t>(bmp_code(values[p]))));
                std::memcpy(bytes + p, &be, 2);
            }
            const __m128i x_low = _mm_load_si128(reinterpret_cast<const __m128i *>(bytes));
            const __m128i x_high = _mm_load_si128(reinterpret_cast<const __m128i *>(bytes + 16));
            // A form without a code: both its bytes 0.
            const auto zeros = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x_low, _mm_setzero_si128()))) |
                               (static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x_high, _mm_setzero_si128()))) << 16);
            if ((zeros & (zeros >> 1) & whole) != 0) break;
            const std::uint32_t keep = (ascii | leads | (leads << 1)) & within;
            const unsigned int k0 = keep & 0xFF, k1 = (keep >> 8) & 0xFF, k2 = (keep >> 16) & 0xFF, k3 = keep >> 24;
            const auto n0 = static_cast<unsigned int>(__builtin_popcount(k0));
            const auto n1 = static_cast<unsigned int>(__builtin_popcount(k1));
            const auto n2 = static_cast<unsigned int>(__builtin_popcount(k2));
            const auto count = static_cast<unsigned int>(__builtin_popcount(keep));
            // What the output holds after the sixteen bytes kept, before
            // this window writes into it.
            const __m128i next1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(out + 16));
            const __m128i next2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(out + 32));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out), piece(x_low, k0));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out + n0), piece(_mm_srli_si128(x_low, 8), k1));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out + n0 + n1), piece(x_high, k2));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out + n0 + n1 + n2), piece(_mm_srli_si128(x_high, 8), k3));
            const __m128i far = _mm_set1_epi8(static_cast<char>(count >= 16 ? -1 : 0));
            const __m128i first = _mm_blendv_epi8(kept, next1, far);
            const __m128i second = _mm_blendv_epi8(next1, next2, far);
            const unsigned int shift = count & 15;
            kept = _mm_or_si128(
                _mm_shuffle_epi8(first, _mm_load_si128(reinterpret_cast<const __m128i *>(kShift.low[shift]))),
                _mm_shuffle_epi8(second, _mm_load_si128(reinterpret_cast<const __m128i *>(kShift.high[shift]))));
            in += end;
            out += count;
        } while (in_end - in >= 48 && out_end - out >= 64);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), kept);
        const bool moved = in != in_ref;
        in_ref = in;
        out_ref = out;
        return moved;
    }
};

#include "UTF-8%BIG5-HKSCS2008/utf8_big5hk_bulk.inc"

}  // namespace

template <>
BulkPositions Kernels::bulk<Level::avx2>(bool nul_stops, const unsigned char *in, const unsigned char *in_end,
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
}  // namespace hkiconv::utf8_big5hk
#endif

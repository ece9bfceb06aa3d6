// The AVX-512 bulk step of the UTF-8 to BIG5-HKSCS fast path (with byte
// compression, VBMI2): windows of 64 bytes of ASCII, 3-byte and 4-byte
// forms, their bytes classified into masks, the forms' bytes gathered by
// compression, their codes put in place by expansion and the output packed
// by one more compression and written by a masked store; ASCII runs, runs
// of 3-byte forms alone and the other characters as in the AVX2 step.
// Called only when the processor has all the features named below.
#define ICV_SOURCE_FILE "UTF-8%BIG5-HKSCS2008/utf8_big5hk_avx512"
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "UTF-8%BIG5-HKSCS2008/utf8_big5hk_index.h"
#include "UTF-8%BIG5-HKSCS2008/utf8_big5hk_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Everything from here to the end of the region is compiled for AVX-512
// with byte compression.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,bmi2,lzcnt,avx512f,avx512bw,avx512vl,avx512vbmi2"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,lzcnt,avx512f,avx512bw,avx512vl,avx512vbmi2")
// The compiler's own AVX-512 intrinsics start their results from an
// undefined vector, which it then takes for a value used uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace hkiconv::utf8_big5hk {
namespace {

#include "UTF-8%BIG5-HKSCS2008/utf8_big5hk_avx2_runs.h"

// At most this many whole forms (of three bytes or four) fit in a window
// of 64 bytes.
constexpr int kWindowForms = 21;

// A 4-byte form (U+20547), looked up where a window has fewer than two;
// its code goes to a lane that no form reads.
alignas(4) constexpr unsigned char kSpareForm[4] = {0xF0, 0xA0, 0x95, 0x87};

struct Avx512Level : Avx2Runs {
    // Windows of 64 bytes of ASCII, 3-byte forms and (at most two) 4-byte
    // forms of planes 1 and 2, while they come: the window's bytes
    // classified at once into masks, the first, second and third bytes of
    // its forms gathered by compression and their code points computed
    // side by side, the codes of the (at most 21) forms looked up one by
    // one in the flat table whether or not the window has them all, those
    // of the 4-byte forms by the two-level index, put in place over each
    // form's first two bytes by expansion, and the rest squeezed out by one
    // more compression. A masked store writes what a window converts and
    // nothing beyond it, so that no output needs to be kept and put back
    // as at AVX2.
    //
    // A window ends before a form that its 64th byte cuts, which its last
    // three bytes tell; then the next window's start waits only for their
    // load and a few compares, not for the classification, and windows
    // follow one another as quickly as their work allows. Where that end
    // is wrong (the window holds a byte it does not take: a lead of another
    // length, a byte of no form, a NUL in one-shot mode; or a malformed
    // form, a form that end cuts, a third 4-byte form), the masks give the
    // end: before the first such byte, and before a form that it cuts.
    // Stops, without writing, at a window with a malformed form or a form
    // without a code, and at one of ASCII alone (the long runs' copy is
    // quicker). Runs of 3-byte forms alone go by the AVX2 blocks, which the
    // loop tries first.
    static constexpr bool kHasWindows = true;
    // Four codes as one word, the first lowest.
    [[nodiscard]] static std::uint64_t four_codes(const std::uint16_t *values) noexcept {
        return std::uint64_t{bmp_code(values[0])} | (std::uint64_t{bmp_code(values[1])} << 16) |
               (std::uint64_t{bmp_code(values[2])} << 32) | (std::uint64_t{bmp_code(values[3])} << 48);
    }
    // The codes of the first 24 code points of values, in the low 24
    // lanes. They are put together in registers: a vector load of codes
    // just stored one by one would wait for every store to retire.
    [[nodiscard]] static __m512i look_up(const std::uint16_t *values) noexcept {
        static_assert(kWindowForms <= 24);
        const __m128i c0 = _mm_insert_epi64(_mm_cvtsi64_si128(static_cast<long long>(four_codes(values))),
                                            static_cast<long long>(four_codes(values + 4)), 1);
        const __m128i c1 = _mm_insert_epi64(_mm_cvtsi64_si128(static_cast<long long>(four_codes(values + 8))),
                                            static_cast<long long>(four_codes(values + 12)), 1);
        const __m128i c2 = _mm_insert_epi64(_mm_cvtsi64_si128(static_cast<long long>(four_codes(values + 16))),
                                            static_cast<long long>(four_codes(values + 20)), 1);
        return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_inserti128_si256(_mm256_castsi128_si256(c0), c1, 1)),
                                  _mm256_castsi128_si256(c2), 1);
    }
    template <bool kNulStops>
    static bool windows(const unsigned char *&in_ref, const unsigned char *in_end, unsigned char *&out_ref,
                        unsigned char *out_end, bool &) noexcept {
        const unsigned char *in = in_ref;
        unsigned char *out = out_ref;
        alignas(64) std::uint16_t values[32];
        // Every place's code as its two bytes, lead first.
        const __m512i swap = _mm512_set_epi64(0x0E0F0C0D0A0B0809, 0x0607040502030001, 0x0E0F0C0D0A0B0809,
                                              0x0607040502030001, 0x0E0F0C0D0A0B0809, 0x0607040502030001,
                                              0x0E0F0C0D0A0B0809, 0x0607040502030001);
        // A window reads two bytes past its first 64, and may write 64.
        while (in_end - in >= 66 && out_end - out >= 64) {
            const __m512i b0 = _mm512_loadu_si512(in);
            const __m512i b1 = _mm512_loadu_si512(in + 1);
            const __m512i b2 = _mm512_loadu_si512(in + 2);
            const std::uint64_t ascii = ~_mm512_movepi8_mask(b0);
            const std::uint64_t leads =
                _mm512_cmpeq_epi8_mask(_mm512_and_si512(b0, _mm512_set1_epi8(-16)), _mm512_set1_epi8(-32));
            // 10xxxxxx are the signed bytes below -64.
            const std::uint64_t follow = _mm512_cmplt_epi8_mask(b0, _mm512_set1_epi8(-64));
            // Overlong: E0 and a second byte below A0 (signed, below -96).
            const std::uint64_t overlong = _mm512_mask_cmplt_epi8_mask(
                _mm512_cmpeq_epi8_mask(b0, _mm512_set1_epi8(-32)), b1, _mm512_set1_epi8(-96));
            // F0 and a second byte from 90 to AF: planes 1 and 2, where
            // every 4-byte form with a code lies.
            const std::uint64_t leads4 = _mm512_mask_cmplt_epu8_mask(
                _mm512_cmpeq_epi8_mask(b0, _mm512_set1_epi8(-16)), _mm512_sub_epi8(b1, _mm512_set1_epi8(-112)),
                _mm512_set1_epi8(0x20));
            std::uint64_t other = ~(ascii | leads | follow | leads4) | overlong;
            if constexpr (kNulStops) other |= _mm512_testn_epi8_mask(b0, b0);
            const std::uint64_t need =
                (leads << 1) | (leads << 2) | (leads4 << 1) | (leads4 << 2) | (leads4 << 3);
            // The forms that an end before bit n of within cuts.
            const auto cut_by = [&](std::uint64_t span) noexcept {
                return ((leads & ~(span >> 2)) | (leads4 & ~(span >> 3))) & span;
            };
            // The end its last three bytes give: before a lead at byte 61,
            // 62 or 63 whose form runs past the window.
            std::uint32_t last;
            std::memcpy(&last, in + 60, 4);
            unsigned int end = (last >> 8 & 0xFF) >= 0xF0 ? 61 : 64;
            end = (last >> 16 & 0xFF) >= 0xE0 ? 62 : end;
            end = (last >> 24) >= 0xE0 ? 63 : end;
            std::uint64_t within = _bzhi_u64(~std::uint64_t{0}, end);
            std::uint64_t fours = leads4 & within;
            if (((other | (need ^ follow) | cut_by(within)) & within) != 0 || _blsr_u64(_blsr_u64(fours)) != 0)
                [[unlikely]] {
                // Before the first byte the window does not take (a lead of
                // another length, say, which the per-character step then
                // takes), and before a form that this end cuts.
                end = static_cast<unsigned int>(_tzcnt_u64(other));
                within = _bzhi_u64(~std::uint64_t{0}, end);
                // The forms are checked up to the first end: a form that the
                // cut below would end in the middle (a lead and one byte,
                // then the lead that is cut) has a missing byte there, not
                // beyond.
                if (((need ^ follow) & within) != 0) break;
                end = std::min(end, static_cast<unsigned int>(_tzcnt_u64(cut_by(within))));
                // At most two 4-byte forms a window: a third ends it.
                end = std::min(end, static_cast<unsigned int>(_tzcnt_u64(_blsr_u64(_blsr_u64(leads4 & within)))));
                within = _bzhi_u64(~std::uint64_t{0}, end);
                fours = leads4 & within;
            }
            const std::uint64_t whole = (leads | leads4) & within;
            if (whole == 0 && (end == 0 || (ascii & within) == ~std::uint64_t{0})) break;

            // The forms' bytes side by side, and their code points.
            const __m512i l0 = _mm512_maskz_compress_epi8(whole, b0);
            const __m512i l1 = _mm512_maskz_compress_epi8(whole, b1);
            const __m512i l2 = _mm512_maskz_compress_epi8(whole, b2);
            const __m512i x0 = _mm512_cvtepu8_epi16(_mm512_castsi512_si256(l0));
            const __m512i x1 = _mm512_cvtepu8_epi16(_mm512_castsi512_si256(l1));
            const __m512i x2 = _mm512_cvtepu8_epi16(_mm512_castsi512_si256(l2));
            // The lead's four bits go to the top by the shift alone.
            const __m512i value = _mm512_ternarylogic_epi32(
                _mm512_slli_epi16(x0, 12), _mm512_and_si512(_mm512_slli_epi16(x1, 6), _mm512_set1_epi16(0x0FC0)),
                _mm512_and_si512(x2, _mm512_set1_epi16(0x3F)), 0xFE);
            _mm512_store_si512(values, value);
            // Read back from memory, one load each, not lane by lane from
            // the register (two instructions each).
            asm("" : : "r"(values) : "memory");
            // Every look-up whether or not the window has the form: the
            // places it lacks look up U+0000 into lanes nobody reads.
            __m512i cells = look_up(values);
            // The codes of the 4-byte forms by the two-level index, put in
            // their forms' lanes; where the window has one, a spare form's
            // code goes to a lane past the forms. (Text without them
            // passes this by; text with them has one or two a window.)
            if (fours != 0) {
                for (int j = 0; j < 2; ++j) {
                    const auto at = static_cast<unsigned int>(_tzcnt_u64(fours));
                    const unsigned char *form = at < 64 ? in + at : kSpareForm;
                    std::uint32_t w;
                    std::memcpy(&w, form, 4);
                    const std::uint32_t cp = ((w & 0x3F00u) << 4) | ((w >> 10) & 0xFC0u) | ((w >> 24) & 0x3Fu);
                    const auto lane = static_cast<unsigned int>(_mm_popcnt_u64(_bzhi_u64(whole, at)));
                    cells = _mm512_mask_set1_epi16(cells, 1u << lane, static_cast<short>(index_code(cp)));
                    fours = _blsr_u64(fours);
                }
            }
            const auto forms = static_cast<unsigned int>(_mm_popcnt_u64(whole));
            if (_mm512_mask_cmpeq_epi16_mask(_bzhi_u32(~0u, forms), cells, _mm512_setzero_si512()) != 0) break;
            // Each form's code over its first two bytes, the third bytes
            // (and what the window does not take) left out.
            const std::uint64_t pairs = whole | (whole << 1);
            const __m512i bytes = _mm512_mask_expand_epi8(b0, pairs, _mm512_shuffle_epi8(cells, swap));
            const std::uint64_t keep = (ascii & within) | pairs;
            const auto count = static_cast<unsigned int>(_mm_popcnt_u64(keep));
            _mm512_mask_storeu_epi8(out, _bzhi_u64(~std::uint64_t{0}, count), _mm512_maskz_compress_epi8(keep, bytes));
            in += end;
            out += count;
        }
        const bool moved = in != in_ref;
        in_ref = in;
        out_ref = out;
        return moved;
    }
};

#include "UTF-8%BIG5-HKSCS2008/utf8_big5hk_bulk.inc"

}  // namespace

template <>
BulkPositions Kernels::bulk<Level::avx512>(bool nul_stops, const unsigned char *in, const unsigned char *in_end,
                                           unsigned char *out, unsigned char *out_end) noexcept {
    return bulk_step<Avx512Level>(nul_stops, in, in_end, out, out_end);
}

}  // namespace hkiconv::utf8_big5hk

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

#else
// Without vector levels the driver takes only the baseline step.
namespace hkiconv::utf8_big5hk {
template <>
BulkPositions Kernels::bulk<Level::avx512>(bool nul_stops, const unsigned char *in, const unsigned char *in_end,
                                           unsigned char *out, unsigned char *out_end) noexcept {
    return bulk<Level::baseline>(nul_stops, in, in_end, out, out_end);
}
}  // namespace hkiconv::utf8_big5hk
#endif

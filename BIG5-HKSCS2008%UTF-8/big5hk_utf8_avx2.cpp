// The AVX2 kernels of the BIG5-HKSCS to UTF-8 fast path: the bulk step with
// a block path that converts runs of eight double-byte characters with
// 3-byte forms at a time, the common case of Chinese text. Called only when
// the processor has AVX2.
#define ICV_SOURCE_FILE "BIG5-HKSCS2008%UTF-8/big5hk_utf8_avx2"
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_index.h"
#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_kernels.h"
#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_windows.h"
#include "generic_iconv/fast_path_driver.h"

// Everything from here to the end of the region is compiled for AVX2.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
// Left to itself the compiler moves the scalar table lookups through vector
// registers here, which lengthens every character's dependency chain.
#pragma GCC optimize("no-tree-slp-vectorize")
#endif

namespace hkiconv::big5hk_utf8 {
namespace {

// Converts runs of eight double-byte characters with 3-byte forms at a
// time, the common case of Chinese text: the cells are found by one gather
// and packed by one shuffle. A short run of ASCII after a block's 3-byte
// forms is copied here, and the blocks go on after it where eight pairs
// follow. Anything else (a long run of ASCII, a pair without a cell, a
// form of another length, a NUL that ends a one-shot string) ends the path
// after the 3-byte forms before it, so that the scalar step starts right
// at that character. limit must leave room for twice the bytes converted.
template <bool kNulStops>
[[gnu::always_inline]] inline void dbcs_blocks_avx2(const unsigned char *&in, const unsigned char *limit,
                                                    unsigned char *&out) noexcept {
    const __m256i byte_mask = _mm256_set1_epi32(0xFF);
    // The bounds of the byte ranges, each one off for the comparisons.
    const __m256i lead_min = _mm256_set1_epi32(static_cast<int>(kIndexFirstLead) - 1);
    const __m256i lead_end = _mm256_set1_epi32(static_cast<int>(big5::kLastLead) + 1);
    const __m256i trail_lo_min = _mm256_set1_epi32(static_cast<int>(big5::kFirstLowTrail) - 1);
    const __m256i trail_lo_end = _mm256_set1_epi32(static_cast<int>(big5::kLastLowTrail) + 1);
    const __m256i trail_hi_min = _mm256_set1_epi32(static_cast<int>(big5::kFirstHighTrail) - 1);
    const __m256i trail_hi_end = _mm256_set1_epi32(static_cast<int>(big5::kLastHighTrail) + 1);
    const __m256i gap = _mm256_set1_epi32(static_cast<int>(big5::kTrailGap));
    const __m256i row_width = _mm256_set1_epi32(static_cast<int>(kIndexTrails));
    const __m256i base = _mm256_set1_epi32(static_cast<int>(big5::place_bias(kIndexFirstLead)));
    const __m256i empty = _mm256_set1_epi32(static_cast<int>(kIndexCells));
    const __m256i lead_bits = _mm256_set1_epi32(0xF0);
    const __m256i three_byte_lead = _mm256_set1_epi32(0xE0);
    // Bytes 0 to 2 of each cell are the form of a 3-byte character.
    const __m256i pack3 = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                           0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const auto *cells_base = reinterpret_cast<const int *>(big5hk_utf8_index);

    while (limit - in >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        const __m256i pairs = _mm256_cvtepu16_epi32(bytes);
        const __m256i lead = _mm256_and_si256(pairs, byte_mask);
        const __m256i trail = _mm256_srli_epi32(pairs, 8);
        const __m256i lead_ok = _mm256_and_si256(_mm256_cmpgt_epi32(lead, lead_min),
                                                 _mm256_cmpgt_epi32(lead_end, lead));
        const __m256i trail_lo = _mm256_and_si256(_mm256_cmpgt_epi32(trail, trail_lo_min),
                                                  _mm256_cmpgt_epi32(trail_lo_end, trail));
        const __m256i trail_hi = _mm256_and_si256(_mm256_cmpgt_epi32(trail, trail_hi_min),
                                                  _mm256_cmpgt_epi32(trail_hi_end, trail));
        const __m256i ok = _mm256_and_si256(lead_ok, _mm256_or_si256(trail_lo, trail_hi));
        // The cell's place, in the layout's branch-free form: lead * 157 +
        // trail, less the gap between the trail ranges for a high trail,
        // less the place bias.
        const __m256i column_part = _mm256_sub_epi32(trail, _mm256_and_si256(trail_hi, gap));
        const __m256i index = _mm256_sub_epi32(
            _mm256_add_epi32(_mm256_mullo_epi32(lead, row_width), column_part), base);
        const __m256i cells =
            _mm256_i32gather_epi32(cells_base, _mm256_blendv_epi8(empty, index, ok), 4);
        // Four bits a cell: the cells that are not 3-byte forms (an empty
        // cell among them), and the empty cells.
        const auto other = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(
            _mm256_cmpeq_epi32(_mm256_and_si256(cells, lead_bits), three_byte_lead)));
        const __m256i packed = _mm256_shuffle_epi8(cells, pack3);
        // The pairs before the block's first ASCII byte, which the input
        // bytes tell before the gather is done: where the next block starts
        // then waits for the cells only where they break the block (a form
        // of another length, a pair without a cell). In real text, where
        // digits and spaces come every few dozen ideographs, this was 30%
        // quicker than leaving each run's end to the scalar step.
        const auto leads = static_cast<unsigned int>(_mm_movemask_epi8(bytes)) & 0x5555u;
        const unsigned int pairs_before =
            static_cast<unsigned int>(std::countr_zero((~leads & 0x5555u) | 0x10000u)) / 2;
        const auto broken = other & static_cast<std::uint32_t>((std::uint64_t{1} << (4 * pairs_before)) - 1);
        if (broken == 0 && pairs_before == 8) {
            const __m128i low = _mm256_castsi256_si128(packed);
            const __m128i high = _mm256_extracti128_si256(packed, 1);
            // 12 bytes of each half, written exactly: the low half's store
            // runs 4 bytes over, which the high half's first store covers.
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), low);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 12), high);
            const auto tail = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(high, 8)));
            std::memcpy(out + 20, &tail, 4);
            out += 24;
            in += 16;
            continue;
        }
        {
            if (broken == 0) {
                // The block's 3-byte forms, then the ASCII after them (digits
                // and spaces between runs of ideographs in real text) here,
                // so that the blocks go on after it.
                if (pairs_before != 0) {
                    const __m256i forms =
                        _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
                    const auto n = static_cast<int>(3 * pairs_before);
                    const __m256i mine = _mm256_cmpgt_epi8(
                        _mm256_set1_epi8(static_cast<char>(n)),
                        _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                         20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31));
                    const __m256i there = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(out));
                    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_blendv_epi8(there, forms, mine));
                    out += n;
                    in += 2 * std::size_t{pairs_before};
                }
                if (limit - in < 16) return;
                const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
                auto stop = static_cast<unsigned int>(_mm_movemask_epi8(next));
                if constexpr (kNulStops)
                    stop |= static_cast<unsigned int>(_mm_movemask_epi8(_mm_cmpeq_epi8(next, _mm_setzero_si128())));
                // A run of sixteen bytes or more is the caller's, and so is
                // a NUL that ends a one-shot string.
                if (stop == 0) return;
                const auto ascii = static_cast<unsigned int>(std::countr_zero(stop));
                if (ascii == 0) return;
                // On only where the next block may be one, leads at its
                // eight even places (four were slower on real text); else
                // the ASCII is the caller's too, whose windows take text
                // that switches more often.
                if (limit - in < 16 + ascii) return;
                const auto ahead = static_cast<unsigned int>(
                    _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + ascii))));
                if ((ahead & 0x5555u) != 0x5555u) return;
                // One 16-byte store over the bytes there: what this call
                // stored at out or beyond was put back as it was.
                const __m128i mine =
                    _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(ascii)),
                                   _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
                const __m128i there = _mm_loadu_si128(reinterpret_cast<const __m128i *>(out));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_blendv_epi8(there, next, mine));
                in += ascii;
                out += ascii;
                continue;
            }
        }
        // The 3-byte forms before anything else (ASCII, a pair without a
        // cell, a form of another length): copied exactly, and the scalar
        // step goes on from there.
        const auto three_bytes = static_cast<unsigned int>(std::countr_zero(other)) / 4;
        if (three_bytes != 0) {
            // The 24 packed bytes side by side, and over what follows them
            // the bytes that were there, so that one 32-byte store writes
            // the forms and leaves the rest as it was. Nothing of this call
            // has been written at out or beyond, so the load waits on no
            // store.
            const __m256i forms = _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
            const auto n = static_cast<int>(3 * three_bytes);
            const __m256i mine = _mm256_cmpgt_epi8(
                _mm256_set1_epi8(static_cast<char>(n)),
                _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31));
            const __m256i there = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(out));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_blendv_epi8(there, forms, mine));
            out += n;
            in += 2 * std::size_t{three_bytes};
        }
        return;
    }
}

// Copies one ASCII run at in as copy_ascii_run does, 32 bytes a store: the
// run's first 32 bytes in one store over the bytes that were there, then
// 64 bytes a step, then 32.
template <bool kNulStops, bool kPrefetch = false>
[[gnu::always_inline]] inline void copy_run_avx2(const unsigned char *&in, const unsigned char *limit,
                                                  unsigned char *&out) noexcept {
    const __m256i zero = _mm256_setzero_si256();
    const auto stoppers = [=](__m256i v) noexcept {
        auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
        if constexpr (kNulStops) mask |= static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, zero)));
        return mask;
    };
    const auto copy_block = [&]() noexcept {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
        const std::uint32_t mask = stoppers(v);
        if (mask != 0) {
            const auto n = static_cast<unsigned int>(std::countr_zero(mask));
            // What this call stored at out or beyond before was put back
            // as it was, so the bytes loaded are the caller's.
            const __m256i mine = _mm256_cmpgt_epi8(
                _mm256_set1_epi8(static_cast<char>(n)),
                _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                 22, 23, 24, 25, 26, 27, 28, 29, 30, 31));
            const __m256i there = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(out));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_blendv_epi8(there, v, mine));
            in += n;
            out += n;
            return true;
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), v);
        in += 32;
        out += 32;
        return false;
    };
    if (limit - in >= 32 && copy_block()) return;
    while (limit - in >= 64) {
        // Between short words the input is asked for well ahead: each
        // run's end is a branch the processor cannot foresee, which is
        // settled only when the run's last bytes come.
        if constexpr (kPrefetch) _mm_prefetch(reinterpret_cast<const char *>(in + 2048), _MM_HINT_T0);
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 32));
        __m256i any = _mm256_or_si256(v0, v1);
        if constexpr (kNulStops) any = _mm256_or_si256(any, _mm256_cmpeq_epi8(_mm256_min_epu8(v0, v1), zero));
        if (_mm256_movemask_epi8(any) != 0) {
            // The run's end in either half, both stored over the bytes
            // there: no branch on the half it ends in.
            const std::uint64_t mask = stoppers(v0) | std::uint64_t{stoppers(v1)} << 32;
            const auto n = static_cast<int>(std::countr_zero(mask));
            const __m256i places = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                                    18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
            const __m256i there0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(out));
            const __m256i there1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(out + 32));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
                                _mm256_blendv_epi8(there0, v0,
                                                   _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(n)), places)));
            _mm256_storeu_si256(
                reinterpret_cast<__m256i *>(out + 32),
                _mm256_blendv_epi8(there1, v1, _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(n - 32)), places)));
            in += n;
            out += n;
            return;
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), v0);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32), v1);
        in += 64;
        out += 64;
    }
    while (limit - in >= 32)
        if (copy_block()) return;
    while (in < limit && *in < 0x80 && !(kNulStops && *in == 0)) *out++ = *in++;
}

// The short word of pairs at in (a lead byte that ends an ASCII run):
// sixteen pairs are looked at, those before the first ASCII byte at an
// even place are the word (pairs, at most 16), and as many of them as have
// 3-byte forms from the first on are written (the result, at most pairs).
// No branch depends on the word's length, which in ASCII text with short
// Chinese words the processor cannot foresee: the scalar step's run of
// pairs mispredicted its end at almost every word. in must have 32 bytes
// and out 56 bytes of room; the bytes beyond the forms are left as they
// were.
[[gnu::always_inline]] inline unsigned int short_word_avx2(const unsigned char *in, unsigned char *out,
                                                           unsigned int &pairs) noexcept {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
    pairs = static_cast<unsigned int>(std::countr_zero(std::uint64_t{~high & 0x55555555u} | (std::uint64_t{1} << 32))) / 2;
    // A 16-bit lane a pair: its cell's place in the index, or the empty
    // cell's for a pair outside it (a lead outside the index gives a place
    // beyond its end; below the first lead, the 16-bit difference wraps),
    // so that every load is in the index whatever the lanes beyond the
    // word hold.
    const __m256i lead = _mm256_and_si256(bytes, _mm256_set1_epi16(0xFF));
    const __m256i trail = _mm256_srli_epi16(bytes, 8);
    const __m256i trail_lo =
        _mm256_and_si256(_mm256_cmpgt_epi16(trail, _mm256_set1_epi16(big5::kFirstLowTrail - 1)),
                         _mm256_cmpgt_epi16(_mm256_set1_epi16(big5::kLastLowTrail + 1), trail));
    const __m256i trail_hi =
        _mm256_and_si256(_mm256_cmpgt_epi16(trail, _mm256_set1_epi16(big5::kFirstHighTrail - 1)),
                         _mm256_cmpgt_epi16(_mm256_set1_epi16(big5::kLastHighTrail + 1), trail));
    const __m256i empty = _mm256_set1_epi16(static_cast<short>(kIndexCells));
    const __m256i index = _mm256_sub_epi16(
        _mm256_add_epi16(_mm256_mullo_epi16(lead, _mm256_set1_epi16(kIndexTrails)),
                         _mm256_sub_epi16(trail, _mm256_and_si256(trail_hi, _mm256_set1_epi16(big5::kTrailGap)))),
        _mm256_set1_epi16(static_cast<short>(big5::place_bias(kIndexFirstLead))));
    const __m256i places =
        _mm256_min_epu16(_mm256_blendv_epi8(empty, index, _mm256_or_si256(trail_lo, trail_hi)), empty);
    // One load a cell (gathers are slow on many processors), four cells a
    // vector.
    const __m128i c0 = cells_at(static_cast<std::uint64_t>(_mm256_extract_epi64(places, 0)));
    const __m128i c1 = cells_at(static_cast<std::uint64_t>(_mm256_extract_epi64(places, 1)));
    const __m128i c2 = cells_at(static_cast<std::uint64_t>(_mm256_extract_epi64(places, 2)));
    const __m128i c3 = cells_at(static_cast<std::uint64_t>(_mm256_extract_epi64(places, 3)));
    const __m256i low = _mm256_setr_m128i(c0, c1);
    const __m256i high_cells = _mm256_setr_m128i(c2, c3);
    const __m256i lead_bits = _mm256_set1_epi32(0xF0);
    const __m256i three_byte_lead = _mm256_set1_epi32(0xE0);
    const auto three = static_cast<unsigned int>(
        _mm256_movemask_ps(_mm256_castsi256_ps(
            _mm256_cmpeq_epi32(_mm256_and_si256(low, lead_bits), three_byte_lead))) |
        _mm256_movemask_ps(_mm256_castsi256_ps(
            _mm256_cmpeq_epi32(_mm256_and_si256(high_cells, lead_bits), three_byte_lead)))
            << 8);
    const unsigned int taken = std::min(pairs, static_cast<unsigned int>(std::countr_zero(~three)));
    // Bytes 0 to 2 of each cell, twelve bytes a 128-bit lane, then the two
    // lanes' side by side: 24 bytes of forms a vector.
    const __m256i pack3 = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                           0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    const __m256i forms_low = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(low, pack3), join);
    const __m256i forms_high = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(high_cells, pack3), join);
    // Two 32-byte stores over the bytes that were there, both loaded before
    // either store; the second covers the first's last eight bytes.
    const __m256i places_of_bytes =
        _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
                         24, 25, 26, 27, 28, 29, 30, 31);
    const auto n = static_cast<int>(3 * taken);
    const __m256i there_low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(out));
    const __m256i there_high = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(out + 24));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
                        _mm256_blendv_epi8(there_low, forms_low,
                                           _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(n)), places_of_bytes)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 24),
                        _mm256_blendv_epi8(there_high, forms_high,
                                           _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(n - 24)),
                                                             places_of_bytes)));
    return taken;
}

// Short Chinese words between long ASCII runs (markup and source text with
// a few words of Chinese) stay here: after a run of kWordAfterAscii bytes
// or more, the pairs that follow are taken by short_word_avx2 and the
// ASCII after them copied on. Shorter runs are the caller's, whose windows
// take text that switches every few characters.
constexpr std::ptrdiff_t kWordAfterAscii = 16;

// Converts the short words of 3-byte forms at in (a lead byte after a run
// of kWordAfterAscii ASCII bytes or more) and the long ASCII runs between
// them, and stops at anything else (a pair without a 3-byte form, a
// shorter run), not past limit, which must leave room for the same number
// of output bytes. Out of line: text of mostly ASCII with a few Chinese
// words stays here word after word, and the bulk step's own loops keep
// the shape they have without it (text that switches often was 3-5%
// slower with this inlined there).
template <bool kNulStops>
[[gnu::noinline]] BulkPositions short_words_avx2(const unsigned char *in, const unsigned char *limit,
                                                 unsigned char *out) noexcept {
    for (;;) {
        for (;;) {
            // 32 bytes to read and 56 to write; the forms take 3 bytes a
            // pair, so limit moves back a byte a pair to keep its promise
            // of room.
            if (limit - in < 64) return {in, out};
            unsigned int pairs;
            const unsigned int taken = short_word_avx2(in, out, pairs);
            // Where the word ends follows from the input bytes alone: the
            // next run's loads and the branches on them do not wait for
            // the cells, which only a pair of another form length (seldom
            // in such text) makes the way out. (The compiler, which knows
            // the two equal past the branch, would otherwise move on by
            // the cells' count.)
            unsigned int word = pairs;
            asm("" : "+r"(word));
            if (taken != pairs) [[unlikely]]
                return {in + 2 * std::size_t{taken}, out + 3 * std::size_t{taken}};
            in += 2 * std::size_t{word};
            out += 3 * std::size_t{word};
            limit -= word;
            if (word < 16) break;
        }
        const unsigned char *const from = in;
        copy_run_avx2<kNulStops, true>(in, limit, out);
        if (in - from < kWordAfterAscii) return {in, out};
    }
}

// Copies the ASCII run at in as copy_ascii_run does, and after a long one
// the short words of 3-byte forms and long runs that follow.
template <bool kNulStops>
[[gnu::always_inline]] inline void ascii_run_avx2(const unsigned char *&in, const unsigned char *limit,
                                                  unsigned char *&out) noexcept {
    const unsigned char *const from = in;
    copy_run_avx2<kNulStops>(in, limit, out);
    if (in - from >= kWordAfterAscii && limit - in >= 64) {
        const BulkPositions end = short_words_avx2<kNulStops>(in, limit, out);
        in = end.in;
        out = end.out;
    }
}

struct Avx2Level {
    static constexpr bool kHasBlocks = true;
    // A try that converts nothing costs the gather of a whole block here:
    // in text that mixes ASCII, HKSCS and plane 2, one try in 65 after a
    // miss was 10% quicker than one in 9, and no slower on Chinese text.
    static constexpr unsigned int kSkipAfterMiss = 64;
    static constexpr bool kMaskedStores = false;
    // Text that switches between ASCII and Chinese every few characters
    // (as translated messages do) seldom fills a block: its tries cost a
    // gather each and convert nothing. Asking for sixteen pairs ahead
    // before a try, and no tries inside a run that the blocks left, was 5-7%
    // quicker on such text and on ASCII-heavy text, and no slower on
    // Chinese text.
    static constexpr int kBlockEntry = 32;
    static constexpr bool kRetryInRuns = false;
    static constexpr bool kOwnAsciiRuns = true;
    template <bool kNulStops>
    [[gnu::always_inline]] static void ascii_run(const unsigned char *&in, const unsigned char *limit,
                                                 unsigned char *&out) noexcept {
        ascii_run_avx2<kNulStops>(in, limit, out);
    }
    template <bool kNulStops>
    [[gnu::always_inline]] static void blocks(const unsigned char *&in, const unsigned char *limit,
                                              unsigned char *&out) noexcept {
        dbcs_blocks_avx2<kNulStops>(in, limit, out);
    }
};

// Text that switches between ASCII and pairs every few characters (as
// translated messages do) by the short road's windows, where the processor
// has the bit instructions they take: each window takes sixteen bytes of
// any text with no branch per switch, where the scalar step mispredicts at
// most switches. On such messages this was 1.5x as quick; the windows
// start only after a run of at most three pairs followed by a short ASCII
// run, which kept text with longer runs (CJK prose, ASCII with a few
// Chinese words) within 1-3% of the step without windows.
struct Avx2SwitchLevel : Avx2Level {
    static constexpr bool kSwitchWindows = true;
    static constexpr std::ptrdiff_t kSwitchPairs = 8;
    static constexpr std::ptrdiff_t kSwitchAscii = 16;
    template <bool kNulStops>
    [[gnu::always_inline]] static BulkPositions switch_windows(const unsigned char *in, const unsigned char *limit,
                                                               unsigned char *out) noexcept {
        return Kernels::switch_windows_avx2<kNulStops>(in, limit, out);
    }
};

#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_bulk.inc"

}  // namespace

template <>
BulkPositions Kernels::bulk<Level::avx2>(bool nul_stops, const unsigned char *in, const unsigned char *in_end,
                                         unsigned char *out, unsigned char *out_end) noexcept {
    if (fast_path::processor_has_avx2_short_road())
        return bulk_step<Avx2SwitchLevel>(nul_stops, in, in_end, out, out_end);
    return bulk_step<Avx2Level>(nul_stops, in, in_end, out, out_end);
}

}  // namespace hkiconv::big5hk_utf8

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

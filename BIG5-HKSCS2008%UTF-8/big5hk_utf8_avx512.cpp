// The AVX-512 kernels of the BIG5-HKSCS to UTF-8 fast path (with byte
// compression, VBMI2): the bulk step, which chooses by the input bytes
// between runs of ASCII 64 bytes a store, blocks of sixteen double-byte
// characters (sixteen common ideographs by fixed shuffles, other forms by
// one compression) and windows of sixteen bytes of any text for short runs
// of both; and the short road, where calls and spans of 12 to 63 bytes go
// by those windows. Called only when the processor has all the features
// named below.
#define ICV_SOURCE_FILE "BIG5-HKSCS2008%UTF-8/big5hk_utf8_avx512"
#include <algorithm>
#include <array>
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

// Everything from here to the end of the region is compiled for AVX-512
// with byte compression.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,bmi2,lzcnt,avx512f,avx512bw,avx512vl,avx512vbmi2"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,lzcnt,avx512f,avx512bw,avx512vl,avx512vbmi2")
// Loops start at 32-byte boundaries: at the 16 the compiler chooses, the
// bulk step ran about 2% slower on text of mostly ASCII, depending on where
// its loops fell in a cache line.
#pragma GCC optimize("no-tree-slp-vectorize", "align-loops=32")
// The compiler's own AVX-512 intrinsics start their results from an
// undefined vector, which it then takes for a value used uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace hkiconv::big5hk_utf8 {
namespace {

// Sixteen copies of v, a word each.
[[gnu::always_inline]] inline __m256i word(unsigned int v) noexcept {
    return _mm256_set1_epi16(static_cast<short>(v));
}

// The words of the index arithmetic below, each in all sixteen lanes.
enum PlaceWord : unsigned int {
    kTrailLoFirst, kTrailLoSpan, kTrailHiFirst, kTrailHiSpan, kTrailGap, kRowWidth, kFirstPlace, kEmptyCell,
    kPlaceWords
};
inline constexpr std::array<std::uint16_t, kPlaceWords> kPlaceWordValues = {
    big5::kFirstLowTrail,
    big5::kLastLowTrail - big5::kFirstLowTrail,
    big5::kFirstHighTrail,
    big5::kLastHighTrail - big5::kFirstHighTrail,
    big5::kTrailGap,
    kIndexTrails,
    big5::place_bias(kIndexFirstLead),
    kIndexCells};

// The words built from immediates, as the compiler likes them: a loop
// builds them once and keeps them in registers.
struct BuiltWords {
    [[nodiscard]] __m256i operator()(PlaceWord w) const noexcept { return word(kPlaceWordValues[w]); }
};

struct alignas(32) PlaceWordTable {
    std::uint16_t lanes[kPlaceWords][16];
};
inline constexpr PlaceWordTable kPlaceWordTable = [] {
    PlaceWordTable t{};
    for (unsigned int w = 0; w < kPlaceWords; ++w)
        for (auto &lane : t.lanes[w]) lane = kPlaceWordValues[w];
    return t;
}();

// The words read from memory, for code that needs them once: a load that
// its instruction takes as an operand costs one operation, a word built
// from an immediate two. The table's address is hidden from the compiler,
// which would otherwise build the words from immediates all the same.
struct StoredWords {
    const PlaceWordTable *table = &kPlaceWordTable;
    StoredWords() noexcept { asm("" : "+r"(table)); }
    [[nodiscard]] __m256i operator()(PlaceWord w) const noexcept {
        return _mm256_load_si256(reinterpret_cast<const __m256i *>(table->lanes[w]));
    }
};

// The places in the index of the cells of sixteen pairs, lead and trail
// byte in 16-bit lanes (lead * 157 + column, the column skipping the gap
// between the two trail ranges), or of the empty cell for a pair outside
// the index: a lead outside it gives a place beyond its end (below the
// first lead, the 16-bit difference wraps), and so does a trail outside
// the trail ranges, which the clamp then sends to the empty cell.
template <class Words>
[[gnu::always_inline]] inline __m256i cell_places(__m256i lead, __m256i trail, const Words &w) noexcept {
    const __mmask16 trail_lo = _mm256_cmple_epu16_mask(_mm256_sub_epi16(trail, w(kTrailLoFirst)), w(kTrailLoSpan));
    const __mmask16 trail_hi = _mm256_cmple_epu16_mask(_mm256_sub_epi16(trail, w(kTrailHiFirst)), w(kTrailHiSpan));
    const __m256i index = _mm256_sub_epi16(
        _mm256_add_epi16(_mm256_mullo_epi16(lead, w(kRowWidth)),
                         _mm256_mask_sub_epi16(trail, trail_hi, trail, w(kTrailGap))),
        w(kFirstPlace));
    return _mm256_min_epu16(_mm256_mask_mov_epi16(w(kEmptyCell), trail_lo | trail_hi, index), w(kEmptyCell));
}

// Writes at out, in order, the bytes of cells that form_bytes selects,
// and returns their number: one compression packs them and one masked
// store writes them.
[[gnu::always_inline]] inline unsigned int store_bytes(unsigned char *out, __m512i cells,
                                                       std::uint64_t form_bytes) noexcept {
    const auto written = static_cast<unsigned int>(std::popcount(form_bytes));
    _mm512_mask_storeu_epi8(out, _bzhi_u64(~0ull, written), _mm512_maskz_compress_epi8(form_bytes, cells));
    return written;
}

// Writes at out, in lane order, the forms in the lanes of cells that
// lanes selects, and returns their number of bytes. A lane holds a cell
// of the index or an ASCII byte, whose form is itself; which bytes of a
// lane are its form follows from the top four bits of its first byte, so
// forms of every length and ASCII in any order take no branch.
[[gnu::always_inline]] inline unsigned int store_forms(unsigned char *out, __m512i cells, __mmask16 lanes) noexcept {
    // By those four bits: one byte for ASCII, two to four for the lead
    // bytes of 2-, 3- and 4-byte forms.
    const __m512i form_bytes = _mm512_setr_epi32(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFFFF,
                                                 0xFFFF, 0xFFFFFF, static_cast<int>(0xFFFFFFFFu));
    const __m512i mine = _mm512_maskz_permutexvar_epi32(lanes, _mm512_srli_epi32(cells, 4), form_bytes);
    return store_bytes(out, cells, _mm512_test_epi8_mask(mine, mine));
}

// Writes at out the forms of the first count of sixteen cells, which hold
// 3-byte forms: each 128-bit lane packs its four forms into its first
// twelve bytes, and the twelve words that hold them are brought together.
// Two fixed shuffles, where the compression of forms of any length waits
// for the cells to say which bytes to take.
template <class Vectors>
[[gnu::always_inline]] inline void store_three_byte_forms(unsigned char *out, __m512i cells, const Vectors &v,
                                                          unsigned int count) noexcept {
    const __m512i forms = _mm512_permutexvar_epi32(v.join, _mm512_shuffle_epi8(cells, v.pack_lane));
    if (count == 16)
        _mm512_mask_storeu_epi32(out, 0x0FFF, forms);
    else
        _mm512_mask_storeu_epi8(out, _bzhi_u64(~0ull, 3 * count), forms);
}

// The lanes of sixteen lead bytes, a word each, in the rows whose cells
// hold 3-byte forms but for a few: the Big5 symbols, ideographs and kana,
// 0xA1 to 0xF9. Their other forms (the Greek letters, a few signs, the
// Cyrillic capitals, the HKSCS row 0xC8) are rare in text, and one
// comparison is all a block pays for the choice; the rows of HKSCS before
// and after, half their forms 4 bytes, are not taken.
template <class Words>
[[gnu::always_inline]] inline __mmask16 ideograph_rows(__m256i lead, const Words &w) noexcept {
    return _mm256_cmple_epu16_mask(_mm256_sub_epi16(lead, w.first_row), w.row_span);
}

// The vectors of the block path, built from immediates: a loop builds them
// once.
struct BuiltVectors {
    __m256i first_row, row_span, low_byte;
    __m512i form_top, three_byte_top, pack_lane, join;
    BuiltVectors() noexcept
        : first_row(word(0xA1)), row_span(word(0xF9 - 0xA1)), low_byte(word(0xFF)), form_top(_mm512_set1_epi32(0xF0)), three_byte_top(_mm512_set1_epi32(0xE0)),
          // Bytes 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14 of each lane, then none.
          pack_lane(_mm512_setr4_epi32(0x04020100, 0x09080605, 0x0E0D0C0A, -1)),
          join(_mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15)) {}
};

// The lanes of sixteen cells that hold 3-byte forms.
template <class Vectors>
[[gnu::always_inline]] inline __mmask16 three_byte_forms(__m512i cells, const Vectors &v) noexcept {
    return _mm512_cmpeq_epi32_mask(_mm512_and_si512(cells, v.form_top), v.three_byte_top);
}

// One window of a short call, of up to sixteen bytes: which bytes start
// characters follows from the bytes by arithmetic on their top bits, and
// one compression packs the forms of the window's pairs and its ASCII
// bytes in order. A short call thus takes no branch that depends on where
// ASCII and Chinese meet, and where the next window starts is known a few
// instructions after its bytes are loaded, long before its cells are.
// Converts what bulk_convert would of the window, into at least 32 bytes
// of room; false when the step ends there.
template <bool kNulStops>
[[gnu::always_inline]] inline bool convert_window(const unsigned char *&in, const unsigned char *const in_end,
                                                  unsigned char *&out) noexcept {
    const auto n = static_cast<unsigned int>(std::min<std::ptrdiff_t>(in_end - in, 16));
    const __m128i bytes = n == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(in))
                                  : _mm_maskz_loadu_epi8(static_cast<__mmask16>(_bzhi_u32(0xFFFFu, n)), in);
    auto high = static_cast<std::uint32_t>(_mm_movemask_epi8(bytes));
    // Kept in general registers: moving it through mask registers would
    // lengthen the path to the next window.
    asm("" : "+r"(high));
    // A window of ASCII alone (in text of mostly ASCII, most windows)
    // is copied as it is.
    const auto window = static_cast<__mmask16>(_bzhi_u32(0xFFFFu, n));
    if (high == 0 && (!kNulStops || _mm_mask_cmpeq_epi8_mask(window, bytes, _mm_setzero_si128()) == 0)) {
        _mm_mask_storeu_epi8(out, window, bytes);
        in += n;
        out += n;
        return true;
    }
    // Whether the window's last byte is a lead, which starts a character
    // whose trail is not in the window (it is the next window's, or the
    // call's end), follows from the run of high bytes that ends the
    // window: it starts a character, being first in the window or after
    // a low byte, and its leads are at even distances from its start.
    // This is all that where the next window starts waits for.
    const unsigned int last = n - 1;
    // (The place after the last low byte before it, 0 if none.)
    const auto run_start = static_cast<unsigned int>(std::bit_width(~high & ((1u << last) - 1)));
    const unsigned int cut = (high >> last) & ~(last - run_start) & 1u;
    const unsigned int taken = n - cut;
    if (taken == 0) return false;
    const auto leads = static_cast<std::uint32_t>(lead_bytes(high));
    const std::uint32_t chars = ~(leads << 1) & _bzhi_u32(0xFFFFu, taken);
    // A lane a byte: the pair that starts there, as lead and trail, and
    // its cell's place in the index.
    const __m256i where =
        cell_places(_mm256_cvtepu8_epi16(bytes), _mm256_cvtepu8_epi16(_mm_srli_si128(bytes, 1)), StoredWords{});
    const auto pairs = static_cast<__mmask16>(leads & chars);
    // At most eight pairs: their cells are loaded one by one, which is
    // quicker here than a gather, and go back to their lanes. ASCII
    // lanes keep their byte.
    const __m128i pair_where = _mm256_castsi256_si128(_mm256_maskz_compress_epi16(pairs, where));
    // Four places to a general register, split there by shifts, which
    // take fewer instructions than moving them out of the vector one by one.
    const auto lo_places = static_cast<std::uint64_t>(_mm_cvtsi128_si64(pair_where));
    const auto hi_places = static_cast<std::uint64_t>(_mm_extract_epi64(pair_where, 1));
    const __m256i pair_cells = _mm256_setr_m128i(cells_at(lo_places), cells_at(hi_places));
    // The lanes that hold no character's form (trail bytes, and bytes
    // beyond what the window takes) hold blank, and so do the bytes of a
    // form's lane beyond the form: comparing the lanes with blank picks
    // out the form bytes without asking the forms' lengths. An ASCII
    // lane's first byte never equals 0xFF, and a cell's form bytes are
    // never 0, which is what an empty cell is all through.
    const __m512i blank = _mm512_maskz_mov_epi32(static_cast<__mmask16>(~pairs), _mm512_set1_epi32(0xFF));
    const __m512i ascii = _mm512_mask_mov_epi32(blank, static_cast<__mmask16>(chars & ~leads),
                                                _mm512_cvtepu8_epi32(bytes));
    const __m512i cells = _mm512_mask_expand_epi32(ascii, pairs, _mm512_castsi256_si512(pair_cells));
    std::uint64_t form_bytes = _mm512_cmpneq_epi8_mask(cells, blank);
    // A pair without a cell (no form byte in its lane), or a NUL that ends
    // a one-shot string, ends the call's bulk step after the characters
    // before it.
    auto stoppers = pairs & ~static_cast<unsigned int>(_pext_u64(form_bytes, 0x1111111111111111ull));
    if constexpr (kNulStops)
        stoppers |= static_cast<unsigned int>(_mm_cmpeq_epi8_mask(bytes, _mm_setzero_si128())) & chars;
    if (stoppers != 0) form_bytes &= _bzhi_u64(~0ull, 4 * static_cast<unsigned int>(std::countr_zero(stoppers)));
    out += store_bytes(out, cells, form_bytes);
    if (stoppers != 0) {
        in += std::countr_zero(stoppers);
        return false;
    }
    in += taken;
    return true;
}

// The cells at sixteen places (16 bits a place), one load each, four to a
// 128-bit lane: quicker here than one gather of sixteen lanes, which held
// up every block of CJK text.
[[gnu::always_inline]] inline __m512i cells_of_places(__m256i where) noexcept {
    const __m256i low = _mm256_setr_m128i(cells_at(static_cast<std::uint64_t>(_mm256_extract_epi64(where, 0))),
                                          cells_at(static_cast<std::uint64_t>(_mm256_extract_epi64(where, 1))));
    const __m256i high = _mm256_setr_m128i(cells_at(static_cast<std::uint64_t>(_mm256_extract_epi64(where, 2))),
                                           cells_at(static_cast<std::uint64_t>(_mm256_extract_epi64(where, 3))));
    return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
}

// Where the input has fewer than this many pairs in a row, the wide bulk
// step takes them by a window, which takes what follows them too; from
// this many on, by one gather.
constexpr unsigned int kGatherPairs = 8;

// Converts runs of sixteen double-byte characters at a time whatever the
// lengths of their forms, and the short runs of ASCII between them: the
// cells are found by one gather, and one compression packs the bytes of
// each form, which the cell's first byte gives. Text that mixes forms of
// several lengths with ASCII words thus takes no branch that depends on
// where they meet. With kHandsBack (the wide bulk step), fewer than
// kGatherPairs pairs in a row go by a window instead. A pair without a
// cell or a NUL that ends a one-shot string ends the step (false), so that
// the per-character step starts right at that character; a long run of
// ASCII ends the path (true) for the caller's copy. limit must leave room
// for twice the bytes converted.
template <bool kNulStops, bool kHandsBack, class Words, class Vectors>
[[gnu::always_inline]] inline bool dbcs_blocks_avx512(const unsigned char *&in, const unsigned char *limit,
                                                      unsigned char *&out, const Words &words,
                                                      const Vectors &vectors) noexcept {
    // A block reads 32 bytes, and the ASCII after it 16 more.
    while (limit - in >= 48) {
        // Sixteen pairs, a word each: the lead byte low, the trail byte
        // high. Everything up to the gather fits in 16 bits.
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
        // The block's pairs are the characters before its first ASCII
        // byte, which the input bytes tell before the gather is done: where
        // the next block starts never waits for it.
        const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
        const auto ascii_leads = ~high & 0x55555555u;
        const auto pairs_here =
            static_cast<unsigned int>(std::countr_zero(std::uint64_t{ascii_leads} | (1ull << 32))) / 2;
        if constexpr (kHandsBack) {
            if (pairs_here < kGatherPairs) {
                // A run of ASCII is the caller's.
                if ((high & 0xFFFFu) == 0) return true;
                if (!convert_window<kNulStops>(in, limit, out)) return false;
                continue;
            }
        }
        const __m256i lead = _mm256_and_si256(bytes, vectors.low_byte);
        const __m256i trail = _mm256_srli_epi16(bytes, 8);
        // A pair outside the index is sent to the empty cell: an unmasked
        // gather is the quicker.
        const __m256i where = cell_places(lead, trail, words);
        // The 3-byte forms of the common ideographs of Chinese text are
        // packed by two fixed shuffles instead of a compression whose
        // length waits for every cell. The lead bytes choose the road: the
        // rows of the common ideographs hold 3-byte forms but for a few,
        // and the input tells it long before the cells come, which in text
        // that mixes them with supplementary characters makes the choice
        // cheap when it is not foreseen. The cells have the last word (a
        // pair without a cell, among them). The lanes beyond the block's
        // pairs (ASCII) count for neither.
        const auto others = static_cast<__mmask16>(~_bzhi_u32(0xFFFFu, pairs_here));
        const bool ideographs = (ideograph_rows(lead, vectors) | others) == 0xFFFF;
        // The ideographs' cells by one load each (a third quicker on CJK
        // text than a gather of sixteen lanes); the other blocks' by the
        // gather, which was the quicker on text that mixes in HKSCS and
        // plane-2 characters when the caches are cold.
        __m512i cells;
        if (ideographs)
            cells = cells_of_places(where);
        else
            cells = _mm512_i32gather_epi32(_mm512_cvtepu16_epi32(where), big5hk_utf8_index, 4);
        if (ideographs && (three_byte_forms(cells, vectors) | others) == 0xFFFF) {
            // A whole block moves on by a constant: where the next one
            // starts then waits for nothing.
            if (pairs_here == 16) {
                store_three_byte_forms(out, cells, vectors, 16);
                in += 32;
                out += 48;
                continue;
            }
            store_three_byte_forms(out, cells, vectors, pairs_here);
            in += 2 * std::size_t{pairs_here};
            out += 3 * std::size_t{pairs_here};
        } else {
            const auto none = static_cast<unsigned int>(_mm512_cmpeq_epi32_mask(cells, _mm512_setzero_si512())) &
                              _bzhi_u32(0xFFFFu, pairs_here);
            // A pair without a cell ends the step after the characters
            // before it.
            const auto good = none == 0 ? pairs_here : static_cast<unsigned int>(std::countr_zero(none));
            out += store_forms(out, cells, static_cast<__mmask16>(_bzhi_u32(0xFFFFu, good)));
            if (none != 0) {
                in += 2 * std::size_t{good};
                return false;
            }
            in += 2 * std::size_t{pairs_here};
        }
        if (pairs_here == 16) continue;
        // ASCII between Chinese words, up to 15 bytes of it, is copied here
        // and the blocks go on after it; a long run of ASCII is the
        // caller's, and a NUL that ends a one-shot string ends the step.
        const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        auto stoppers = static_cast<unsigned int>(_mm_movemask_epi8(text));
        if constexpr (kNulStops) stoppers |= _mm_cmpeq_epi8_mask(text, _mm_setzero_si128());
        const auto run = static_cast<unsigned int>(std::countr_zero(stoppers | 0x10000u));
        if (run == 0) return false;
        if (run == 16) {
            // A longer run: with kHandsBack, up to 64 bytes of it by one
            // store here (the markup between short Chinese words in text
            // of mostly ASCII); a run longer still is the caller's.
            if constexpr (!kHandsBack) return true;
            if (limit - in < 64) return true;
            const __m512i more = _mm512_loadu_si512(in);
            std::uint64_t ends = _mm512_movepi8_mask(more);
            if constexpr (kNulStops) ends |= _mm512_testn_epi8_mask(more, more);
            const auto longer = static_cast<unsigned int>(std::countr_zero(ends));
            _mm512_mask_storeu_epi8(out, _bzhi_u64(~0ull, longer), more);
            in += longer;
            out += longer;
            if (longer == 64) return true;
            continue;
        }
        _mm_mask_storeu_epi8(out, static_cast<__mmask16>(_bzhi_u32(0xFFFFu, run)), text);
        in += run;
        out += run;
    }
    return true;
}

struct Avx512Level {
    static constexpr bool kHasBlocks = true;
    static constexpr unsigned int kSkipAfterMiss = 8;
    static constexpr bool kMaskedStores = true;
    template <bool kNulStops>
    [[gnu::always_inline]] static void blocks(const unsigned char *&in, const unsigned char *limit,
                                              unsigned char *&out) noexcept {
        static_cast<void>(dbcs_blocks_avx512<kNulStops, false>(in, limit, out, BuiltWords{}, BuiltVectors{}));
    }
};

#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_bulk.inc"

// The bulk step near the end of the output, out of the short step's way.
template <bool kNulStops>
[[nodiscard, gnu::noinline]] BulkPositions bulk_convert_exact(const unsigned char *in, const unsigned char *in_end,
                                                              unsigned char *out, unsigned char *out_end) noexcept {
    return bulk_convert<Avx512Level, kNulStops>(in, in_end, out, out_end);
}

// The short step of a longer call, window by window. It stops where
// bulk_convert would, and leaves the end of an output buffer to it.
template <bool kNulStops>
[[nodiscard, gnu::noinline]] BulkPositions short_convert(const unsigned char *in, const unsigned char *const in_end,
                                                         unsigned char *out, unsigned char *const out_end) noexcept {
    while (in < in_end) {
        // Sixteen bytes become at most 32.
        if (out_end - out < Kernels::kWindowRoom) return bulk_convert_exact<kNulStops>(in, in_end, out, out_end);
        if (!convert_window<kNulStops>(in, in_end, out)) break;
    }
    return {in, out};
}

// The short word of pairs at in (a lead byte, or the NUL, that ends an
// ASCII run): sixteen pairs are looked at, those before the first ASCII
// byte at an even place are the word (pairs, at most 16), and as many of
// them as have 3-byte forms from the first on are written (the result, at
// most pairs) by two fixed shuffles and one masked store. No branch
// depends on the word's length, and where it ends follows from the input
// bytes alone. in must have 32 bytes and out 48 bytes of room.
template <class Words, class Vectors>
[[gnu::always_inline]] inline unsigned int short_word_avx512(const unsigned char *in, unsigned char *out,
                                                             unsigned int &pairs, const Words &words,
                                                             const Vectors &vectors) noexcept {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
    pairs = static_cast<unsigned int>(std::countr_zero(std::uint64_t{~high & 0x55555555u} | (1ull << 32))) / 2;
    const __m256i where = cell_places(_mm256_and_si256(bytes, vectors.low_byte), _mm256_srli_epi16(bytes, 8), words);
    const __m512i cells = cells_of_places(where);
    const auto three = static_cast<unsigned int>(three_byte_forms(cells, vectors));
    const unsigned int taken = std::min(pairs, static_cast<unsigned int>(std::countr_zero(~three)));
    const __m512i forms = _mm512_permutexvar_epi32(vectors.join, _mm512_shuffle_epi8(cells, vectors.pack_lane));
    _mm512_mask_storeu_epi8(out, _bzhi_u64(~0ull, 3 * taken), forms);
    return taken;
}

// The bulk step: each turn takes, by what the input bytes at in say, a run
// of ASCII of sixteen bytes or more (64 bytes a store, the run's end by one
// masked store); a run of kGatherPairs to sixteen pairs by one gather, with
// the ASCII after it, in the block path, which goes on by windows while
// fewer pairs come; or else a window of sixteen bytes of any text, which
// takes the short runs of ASCII and Chinese of text such as message
// catalogues without a branch on where they meet. The choice waits only
// for the input bytes. Near the end of either buffer, and where the step
// stops (before something for the per-character step), the exact step
// takes over.
template <bool kNulStops>
[[nodiscard, gnu::noinline]] BulkPositions bulk_convert_wide(const unsigned char *in, const unsigned char *const in_end,
                                                             unsigned char *out, unsigned char *const out_end) noexcept {
    const auto stoppers_of = [](__m512i v) noexcept {
        std::uint64_t stoppers = _mm512_movepi8_mask(v);
        if constexpr (kNulStops) stoppers |= _mm512_testn_epi8_mask(v, v);
        return stoppers;
    };
    const BuiltWords words;
    const BuiltVectors vectors;
    // A turn reads up to 96 bytes and writes up to 128.
    while (in_end - in >= 96 && out_end - out >= 128) {
        const __m512i v = _mm512_loadu_si512(in);
        const std::uint64_t stoppers = stoppers_of(v);
        if ((stoppers & 0xFFFF) == 0) {
            // A run of ASCII, 64 bytes a store while both buffers have them;
            // and a short word of Chinese after it (markup with a few words
            // of it) by one vector, the run after that going on here while
            // it is long: the turn's choices are left out for such text.
            __m512i text = v;
            std::uint64_t ends = stoppers;
            // Between short words the input is asked for well ahead: each
            // run's end is a branch the processor cannot foresee, which is
            // settled only when the run's last bytes come. (Not in the
            // first run, which in text of ASCII alone gained nothing.)
            std::size_t ahead = 0;
            for (;;) {
                const unsigned char *const run_limit = in + std::min(in_end - in, out_end - out) - 64;
                bool ended = false;
                for (;;) {
                    if (ends != 0) {
                        const auto n = static_cast<unsigned int>(std::countr_zero(ends));
                        _mm512_mask_storeu_epi8(out, _bzhi_u64(~0ull, n), text);
                        in += n;
                        out += n;
                        ended = true;
                        break;
                    }
                    _mm512_storeu_si512(out, text);
                    in += 64;
                    out += 64;
                    if (in > run_limit) break;
                    _mm_prefetch(reinterpret_cast<const char *>(in + ahead), _MM_HINT_T0);
                    text = _mm512_loadu_si512(in);
                    ends = stoppers_of(text);
                }
                if (!ended || in_end - in < 96 || out_end - out < 128) break;
                unsigned int pairs;
                const unsigned int taken = short_word_avx512(in, out, pairs, words, vectors);
                // Where the word ends follows from the input bytes alone
                // (the compiler, which knows the two equal past the
                // branch, would otherwise move on by the cells' count).
                unsigned int word = pairs;
                asm("" : "+r"(word));
                if (taken != pairs) [[unlikely]] {
                    in += 2 * std::size_t{taken};
                    out += 3 * std::size_t{taken};
                    break;
                }
                in += 2 * std::size_t{word};
                out += 3 * std::size_t{word};
                if (word == 16) break;
                ahead = 2048;
                text = _mm512_loadu_si512(in);
                ends = stoppers_of(text);
                if ((ends & 0xFFFF) != 0) break;
            }
            continue;
        }
        // kGatherPairs pairs at in: leads at the even places.
        static_assert(kGatherPairs == 8);
        const auto high = static_cast<std::uint32_t>(_mm512_movepi8_mask(v));
        if ((high & 0x5555u) == 0x5555u) {
            // While each block has enough of them; their cells need twice
            // their bytes of room.
            const unsigned char *const limit =
                in + std::min(in_end - in, (out_end - out) / 2);
            if (!dbcs_blocks_avx512<kNulStops, true>(in, limit, out, words, vectors)) return {in, out};
            continue;
        }
        if (!convert_window<kNulStops>(in, in_end, out)) return {in, out};
    }
    return bulk_convert_exact<kNulStops>(in, in_end, out, out_end);
}

}  // namespace

template <>
BulkPositions Kernels::bulk<Level::avx512>(bool nul_stops, const unsigned char *in, const unsigned char *in_end,
                                           unsigned char *out, unsigned char *out_end) noexcept {
    return nul_stops ? bulk_convert_wide<true>(in, in_end, out, out_end)
                     : bulk_convert_wide<false>(in, in_end, out, out_end);
}

// The short step of a call whose input one window holds: what the window
// leaves (a lead that it cut, or where it stopped) goes back as it is,
// without another turn to find the lead cut. A leaf of its own, so that
// this, the most common short call, saves no registers. It and short_call
// each start a cache line: placed where the linker happens to put them,
// 16-byte calls ran about 1% slower.
template <>
[[gnu::noinline, gnu::aligned(64)]] BulkPositions Kernels::one_window<false>(const unsigned char *in, const unsigned char *in_end,
                                                           unsigned char *out) noexcept {
    static_cast<void>(convert_window<false>(in, in_end, out));
    return {in, out};
}
template <>
[[gnu::noinline]] BulkPositions Kernels::one_window<true>(const unsigned char *in, const unsigned char *in_end,
                                                          unsigned char *out) noexcept {
    static_cast<void>(convert_window<true>(in, in_end, out));
    return {in, out};
}

BulkPositions Kernels::short_bulk(bool nul_stops, const unsigned char *in, const unsigned char *in_end,
                                  unsigned char *out, unsigned char *out_end) noexcept {
    if (fast_path::one_window_fits<Kernels>(in, in_end, out, out_end))
        return nul_stops ? one_window<true>(in, in_end, out) : one_window<false>(in, in_end, out);
    return nul_stops ? short_convert<true>(in, in_end, out, out_end) : short_convert<false>(in, in_end, out, out_end);
}

}  // namespace hkiconv::big5hk_utf8

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

namespace hkiconv::big5hk_utf8 {

// The short road, compiled for every processor (it first asks whether this
// one has AVX-512), next to the window it calls.
[[gnu::aligned(64)]] unsigned int Kernels::short_call(conv_state *st, const char **inbuf, unsigned int *inbytesleft, char **outbuf,
                                 unsigned int *outbytesleft) noexcept {
    return fast_path::short_road<Kernels>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

}  // namespace hkiconv::big5hk_utf8
#endif

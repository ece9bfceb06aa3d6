// The pairing's conversion loop: the engine's loop with a bulk step that
// copies ASCII runs a block at a time and writes ordinary double-byte
// characters straight from the dense index, and the dispatch that decides,
// call by call, whether a call may take it.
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
//
// The bulk step is compiled three times: for every processor, for AVX2
// (runs of 3-byte forms eight characters at a time) and for AVX-512 with
// byte compression (runs of forms of any length sixteen characters at a
// time, with the short ASCII words between them), and each call takes the
// widest that the processor has. On AVX-512, calls of 12 to 63 bytes
// take a short road instead: windows of sixteen bytes of any text, and the
// two usual outcomes of such a call answered without the loop.
#define ICV_SOURCE_FILE "BIG5-HKSCS2008%UTF-8/big5hk_utf8_fast"
#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_fast.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define HKICONV_HAVE_AVX2_PATH 1
#else
#define HKICONV_HAVE_AVX2_PATH 0
#endif

#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_index.h"
#include "encodings/BIG5-HKSCS2008.h"
#include "generic_iconv/conversion_loop.h"
#include "generic_iconv/pairing_entry.h"

namespace hkiconv {
namespace {

// Below this many characters of hoisted room the bulk step checks each
// character on its own.
constexpr std::size_t kMinSpan = 8;

[[nodiscard]] constexpr bool ascii_goes_through(unsigned int b, bool nul_stops) noexcept {
    return b < 0x80 && !(nul_stops && b == 0);
}

#if HKICONV_HAVE_AVX2_PATH
// What the processor has, asked once when the module is loaded: a short
// call then reads one flag, without the guard of a value made on first use.
const bool kCpuHasAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
const bool kCpuHasAvx512 = [] {
    __builtin_cpu_init();
    // LZCNT has no name that both compilers' __builtin_cpu_supports know.
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool lzcnt = __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_LZCNT) != 0;
    return lzcnt && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
           __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi2");
}();

// Whether the processor runs the AVX2 block path.
[[nodiscard]] bool cpu_has_avx2() noexcept { return kCpuHasAvx2; }

// Whether the processor runs the AVX-512 block path and the short road.
[[nodiscard]] bool cpu_has_avx512() noexcept { return kCpuHasAvx512; }

#endif

// Where the bulk step stopped.
struct BulkPositions {
    const unsigned char *in;
    unsigned char *out;
};

// Whether one window of the short road takes all of a span: sixteen
// bytes at most, which become 32 at most.
[[nodiscard]] constexpr bool one_window_fits(const unsigned char *in, const unsigned char *in_end,
                                             const unsigned char *out, const unsigned char *out_end) noexcept {
    return in_end - in <= 16 && out_end - out >= 32;
}

// On AVX-512, spans of this many input bytes and more, but fewer than
// kShortCallEnd, go by the windows of the short road (a whole call of
// that size, or what the loop has left of a larger one); below it the
// scalar step is the quicker.
constexpr unsigned int kShortCallMin = 12;
constexpr unsigned int kShortCallEnd = 64;

// Characters between tries of the block path inside a run.
constexpr unsigned int kBlockRetry = 16;

// How the tries of the block path fare. A try that converts nothing costs
// about a block's work (mostly a branch the processor cannot foresee), so
// the tries keep a balance of blocks converted less tries made; while it
// is negative, as in text where ASCII words and forms of other lengths
// break most blocks, only every ninth try is made.
struct BlockTries {
    int balance = 0;
    unsigned int skip = 0;
};

namespace portable {
#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_bulk.inc"
}  // namespace portable

#if HKICONV_HAVE_AVX2_PATH
// Everything from here to the end of the region is compiled for AVX2 and
// called only when the processor has it.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
// Left to itself the compiler moves the scalar table lookups through vector
// registers here, which lengthens every character's dependency chain.
#pragma GCC optimize("no-tree-slp-vectorize")
#endif

// Converts runs of eight double-byte characters with 3-byte forms at a
// time, the common case of Chinese text: the cells are found by one gather
// and packed by one shuffle. A block that holds anything else (ASCII, a
// pair without a cell, a form of another length) ends the path after the
// 3-byte forms before it, so that the scalar step starts right at that
// character. limit must leave room for twice the bytes converted.
// (The NUL rule, the template argument, does not concern pairs.)
template <bool>
[[gnu::always_inline]] inline void dbcs_blocks_avx2(const unsigned char *&in, const unsigned char *limit,
                                                    unsigned char *&out) noexcept {
    const __m256i byte_mask = _mm256_set1_epi32(0xFF);
    const __m256i lead_min = _mm256_set1_epi32(static_cast<int>(kIndexFirstLead) - 1);
    const __m256i lead_end = _mm256_set1_epi32(0xFF);
    const __m256i trail_lo_min = _mm256_set1_epi32(0x3F);
    const __m256i trail_lo_end = _mm256_set1_epi32(0x7F);
    const __m256i trail_hi_min = _mm256_set1_epi32(0xA0);
    const __m256i gap = _mm256_set1_epi32(0xA1 - 0x40 - 63);
    const __m256i row_width = _mm256_set1_epi32(static_cast<int>(kIndexTrails));
    const __m256i base = _mm256_set1_epi32(static_cast<int>(kIndexFirstLead * kIndexTrails + 0x40));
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
                                                  _mm256_cmpgt_epi32(lead_end, trail));
        const __m256i ok = _mm256_and_si256(lead_ok, _mm256_or_si256(trail_lo, trail_hi));
        // lead * 157 + column, the column skipping the gap between the
        // two trail ranges.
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
        if (other == 0) {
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

namespace avx2 {
#define HKICONV_BULK_BLOCKS dbcs_blocks_avx2
#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_bulk.inc"
#undef HKICONV_BULK_BLOCKS
}  // namespace avx2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// Everything from here to the end of the region is compiled for AVX-512
// with byte compression and called only when the processor has it.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,bmi2,lzcnt,avx512f,avx512bw,avx512vl,avx512vbmi2"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,lzcnt,avx512f,avx512bw,avx512vl,avx512vbmi2")
#pragma GCC optimize("no-tree-slp-vectorize")
// The compiler's own AVX-512 intrinsics start their results from an
// undefined vector, which it then takes for a value used uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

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
    0x40, 0x7E - 0x40, 0xA1, 0xFE - 0xA1, 0xA1 - 0x40 - 63, kIndexTrails, kIndexFirstLead * kIndexTrails + 0x40,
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

// Converts runs of sixteen double-byte characters at a time whatever the
// lengths of their forms, and the short runs of ASCII between them: the
// cells are found by one gather, and one compression packs the bytes of
// each form, which the cell's first byte gives. Text that mixes forms of
// several lengths with ASCII words thus takes no branch that depends on
// where they meet. A pair without a cell, a NUL that ends a one-shot
// string or a long run of ASCII ends the path, so that the scalar step
// starts right at that character. limit must leave room for twice the
// bytes converted.
template <bool kNulStops>
[[gnu::always_inline]] inline void dbcs_blocks_avx512(const unsigned char *&in, const unsigned char *limit,
                                                      unsigned char *&out) noexcept {
    const auto *cells_base = reinterpret_cast<const int *>(big5hk_utf8_index);

    // A block reads 32 bytes, and the ASCII after it 16 more.
    while (limit - in >= 48) {
        // Sixteen pairs, a word each: the lead byte low, the trail byte
        // high. Everything up to the gather fits in 16 bits.
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
        const __m256i lead = _mm256_and_si256(bytes, word(0xFF));
        const __m256i trail = _mm256_srli_epi16(bytes, 8);
        // A pair outside the index is sent to the empty cell: an unmasked
        // gather is the quicker.
        const __m256i where = cell_places(lead, trail, BuiltWords{});
        const __m512i cells = _mm512_i32gather_epi32(_mm512_cvtepu16_epi32(where), cells_base, 4);
        // The block's pairs are the characters before its first ASCII
        // byte, which the input bytes tell before the gather is done: where
        // the next block starts never waits for it.
        const auto ascii_leads = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes)) & 0x55555555u;
        const auto pairs_here =
            static_cast<unsigned int>(std::countr_zero(std::uint64_t{ascii_leads} | (1ull << 32))) / 2;
        const auto none = static_cast<unsigned int>(_mm512_cmpeq_epi32_mask(cells, _mm512_setzero_si512())) &
                          _bzhi_u32(0xFFFFu, pairs_here);
        // A pair without a cell ends the path after the characters before
        // it.
        const auto good = none == 0 ? pairs_here : static_cast<unsigned int>(std::countr_zero(none));
        out += store_forms(out, cells, static_cast<__mmask16>(_bzhi_u32(0xFFFFu, good)));
        if (none != 0) {
            in += 2 * std::size_t{good};
            return;
        }
        in += 2 * std::size_t{pairs_here};
        if (pairs_here == 16) continue;
        // ASCII between Chinese words, up to 15 bytes of it, is copied here
        // and the blocks go on after it; a long run of ASCII is the scalar
        // step's, and so is a NUL that ends a one-shot string.
        const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        auto stoppers = static_cast<unsigned int>(_mm_movemask_epi8(text));
        if constexpr (kNulStops) stoppers |= _mm_cmpeq_epi8_mask(text, _mm_setzero_si128());
        const auto run = static_cast<unsigned int>(std::countr_zero(stoppers | 0x10000u));
        if (run == 0 || run == 16) return;
        _mm_mask_storeu_epi8(out, static_cast<__mmask16>(_bzhi_u32(0xFFFFu, run)), text);
        in += run;
        out += run;
    }
}

namespace avx512 {
#define HKICONV_BULK_BLOCKS dbcs_blocks_avx512
#define HKICONV_BULK_MASKED_STORES
#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_bulk.inc"
#undef HKICONV_BULK_MASKED_STORES
#undef HKICONV_BULK_BLOCKS

// The lead bytes among the bytes of a window that starts at a character:
// high has a bit for each byte of 0x80 and above. A high byte is a lead
// unless the byte before it is one, so in each run of high bytes the leads
// are those an even distance from the run's start: at the even places of
// a run that starts at an even place, at the odd places of one that starts
// at an odd place. Adding a run's first bit to the run clears it, which
// picks out the runs that start at odd places without a loop.
[[nodiscard]] constexpr std::uint64_t lead_bytes(std::uint64_t high) noexcept {
    constexpr std::uint64_t kEven = 0x5555555555555555ull;
    const std::uint64_t run_starts = high & ~(high << 1);
    const std::uint64_t odd_runs = high & ~(high + (run_starts & ~kEven));
    return high & ((odd_runs & ~kEven) | (~odd_runs & kEven));
}

// The bulk step near the end of the output, out of the short step's way.
template <bool kNulStops>
[[nodiscard, gnu::noinline]] BulkPositions bulk_convert_exact(const unsigned char *in, const unsigned char *in_end,
                                                              unsigned char *out, unsigned char *out_end) noexcept {
    return bulk_convert<kNulStops>(in, in_end, out, out_end);
}

// The cells at the four places of a word, 16 bits a place, in the lanes
// of a vector. Written out so that the four take two general registers
// between them: left to itself the compiler splits the word into four
// registers at once, which costs a short call's leaf the saving of
// registers it could do without.
[[gnu::always_inline]] inline __m128i cells_at(std::uint64_t places) noexcept {
    __m128i v;
    std::uint64_t place;
    asm("movzwl %w[places], %k[place]\n\t"
        "vmovd (%[index],%[place],4), %[v]\n\t"
        "shrq $16, %[places]\n\t"
        "movzwl %w[places], %k[place]\n\t"
        "vpinsrd $1, (%[index],%[place],4), %[v], %[v]\n\t"
        "shrq $16, %[places]\n\t"
        "movzwl %w[places], %k[place]\n\t"
        "vpinsrd $2, (%[index],%[place],4), %[v], %[v]\n\t"
        "shrq $16, %[places]\n\t"
        "vpinsrd $3, (%[index],%[places],4), %[v], %[v]"
        : [v] "=&x"(v), [place] "=&r"(place), [places] "+r"(places)
        : [index] "r"(big5hk_utf8_index), "m"(big5hk_utf8_index));
    return v;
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

// The short step of a call whose input one window holds: what the window
// leaves (a lead that it cut, or where it stopped) goes back as it is,
// without another turn to find the lead cut. A leaf of its own, so that
// this, the most common short call, saves no registers.
template <bool kNulStops>
[[nodiscard, gnu::noinline]] BulkPositions one_window(const unsigned char *in, const unsigned char *in_end,
                                                      unsigned char *out) noexcept {
    static_cast<void>(convert_window<kNulStops>(in, in_end, out));
    return {in, out};
}

// The short step of a longer call, window by window. It stops where
// bulk_convert would, and leaves the end of an output buffer to it.
template <bool kNulStops>
[[nodiscard, gnu::noinline]] BulkPositions short_convert(const unsigned char *in, const unsigned char *const in_end,
                                                         unsigned char *out, unsigned char *const out_end) noexcept {
    while (in < in_end) {
        // Sixteen bytes become at most 32.
        if (out_end - out < 32) return bulk_convert_exact<kNulStops>(in, in_end, out, out_end);
        if (!convert_window<kNulStops>(in, in_end, out)) break;
    }
    return {in, out};
}

BulkPositions short_bulk(bool nul_stops, const unsigned char *in, const unsigned char *in_end, unsigned char *out,
                         unsigned char *out_end) noexcept {
    if (one_window_fits(in, in_end, out, out_end))
        return nul_stops ? one_window<true>(in, in_end, out) : one_window<false>(in, in_end, out);
    return nul_stops ? short_convert<true>(in, in_end, out, out_end) : short_convert<false>(in, in_end, out, out_end);
}
}  // namespace avx512

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif
#endif

// The widest block path that a loop may take, when the processor has it;
// the portable bulk step runs on every processor.
enum class BlockPath { portable, avx2, avx512 };

// The engine's operations for this pairing: the bulk step in front of the
// per-character step, which stays the descriptors' own.

template <BlockPath kMost>
struct Big5hkUtf8LoopOps : DescriptorLoopOps {
    static constexpr bool kHasBulk = true;

    // The dispatch admits no state with escape restoration on.
    [[nodiscard]] static constexpr bool unhex_enabled(const conv_state *) noexcept { return false; }

    static void bulk(conv_state *st, const unsigned char **inbuf, unsigned int *inbytesleft,
                     unsigned char **outbuf, unsigned int *outbytesleft) noexcept {
        const unsigned char *const in = *inbuf;
        unsigned char *const out = *outbuf;
        const unsigned char *const in_end = in + *inbytesleft;
        unsigned char *const out_end = out + *outbytesleft;
        BulkPositions end{in, out};
#if HKICONV_HAVE_AVX2_PATH
        // A block needs 16 or 32 bytes and a span to run in: shorter spans
        // take the short road's windows where the processor has AVX-512,
        // and the lighter portable step otherwise.
        const bool blocks = kMost != BlockPath::portable && *inbytesleft >= kShortCallEnd;
        const bool avx512 = blocks && kMost == BlockPath::avx512 && cpu_has_avx512();
        const bool avx2 = blocks && !avx512 && cpu_has_avx2();
#else
        constexpr bool avx512 = false, avx2 = false;
#endif
        if (avx512) {
#if HKICONV_HAVE_AVX2_PATH
            end = avx512::bulk(st->via_iconvstr != 0, in, in_end, out, out_end);
#endif
        } else if (kMost == BlockPath::avx512 && *inbytesleft >= kShortCallMin && cpu_has_avx512()) {
#if HKICONV_HAVE_AVX2_PATH
            end = avx512::short_bulk(st->via_iconvstr != 0, in, in_end, out, out_end);
#endif
        } else if (avx2) {
#if HKICONV_HAVE_AVX2_PATH
            end = avx2::bulk(st->via_iconvstr != 0, in, in_end, out, out_end);
#endif
        } else {
            end = portable::bulk(st->via_iconvstr != 0, in, in_end, out, out_end);
        }
        *inbytesleft -= static_cast<unsigned int>(end.in - in);
        *outbytesleft -= static_cast<unsigned int>(end.out - out);
        *inbuf = end.in;
        *outbuf = end.out;
    }
};

}  // namespace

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
bool big5hk_utf8_plain_state(const conv_state *st) noexcept {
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

unsigned int big5hk_utf8_convert(conv_state *st, const unsigned char **inbuf,
                                 unsigned int *inbytesleft, unsigned char **outbuf,
                                 unsigned int *outbytesleft) noexcept {
    return run_conversion_loop<Big5hkUtf8LoopOps<BlockPath::avx512>>(st, inbuf, inbytesleft, outbuf,
                                                        outbytesleft);
}

unsigned int big5hk_utf8_convert_avx2(conv_state *st, const unsigned char **inbuf,
                                      unsigned int *inbytesleft, unsigned char **outbuf,
                                      unsigned int *outbytesleft) noexcept {
    return run_conversion_loop<Big5hkUtf8LoopOps<BlockPath::avx2>>(st, inbuf, inbytesleft, outbuf,
                                                                   outbytesleft);
}

unsigned int big5hk_utf8_convert_portable(conv_state *st, const unsigned char **inbuf,
                                          unsigned int *inbytesleft, unsigned char **outbuf,
                                          unsigned int *outbytesleft) noexcept {
    return run_conversion_loop<Big5hkUtf8LoopOps<BlockPath::portable>>(st, inbuf, inbytesleft, outbuf,
                                                         outbytesleft);
}

namespace {

// A call in plain state that the loop converts. It and short_call are
// out of line so that the entry keeps no registers of its own: it tests
// the call and passes it on.
[[nodiscard, gnu::noinline]] unsigned int loop_call(conv_state *st, const char **inbuf, unsigned int *inbytesleft,
                                                    char **outbuf, unsigned int *outbytesleft) noexcept {
    const auto *in = reinterpret_cast<const unsigned char *>(*inbuf);
    auto *out = reinterpret_cast<unsigned char *>(*outbuf);
    const unsigned int result = big5hk_utf8_convert(st, &in, inbytesleft, &out, outbytesleft);
    *inbuf = reinterpret_cast<const char *>(in);
    *outbuf = reinterpret_cast<char *>(out);
    return result;
}

#if HKICONV_HAVE_AVX2_PATH
// A short call in plain state; on a processor with AVX-512, the windows
// of the short bulk step, and the two outcomes that are most of such calls
// answered here, as the loop would answer them: all the input converted,
// or all but a lead byte at the end of a stream piece, which waits for its
// trail. Anything else (an illegal or unmapped pair, a composed character,
// a NUL that ends a one-shot string, the end of the output) goes on in the
// loop from where the step stopped, as it would after the loop's own bulk
// step.
//
// It takes the caller's pointers as they are and, on its own way, reads
// and writes each of them once: where the next call starts then passes
// through memory only between the caller and here.
[[nodiscard, gnu::noinline]] unsigned int short_call(conv_state *st, const char **inbuf,
                                                     unsigned int *inbytesleft, char **outbuf,
                                                     unsigned int *outbytesleft) noexcept {
    if (!cpu_has_avx512()) return loop_call(st, inbuf, inbytesleft, outbuf, outbytesleft);
    const auto *in = reinterpret_cast<const unsigned char *>(*inbuf);
    auto *out = reinterpret_cast<unsigned char *>(*outbuf);
    const unsigned char *const in_end = in + *inbytesleft;
    unsigned char *const out_end = out + *outbytesleft;
    // A stream piece that one window takes, the most common short call,
    // goes straight to it.
    const bool nul_stops = st->via_iconvstr != 0;
    const BulkPositions end = !nul_stops && one_window_fits(in, in_end, out, out_end)
                                  ? avx512::one_window<false>(in, in_end, out)
                                  : avx512::short_bulk(nul_stops, in, in_end, out, out_end);
    const auto in_rest = static_cast<unsigned int>(in_end - end.in);
    const auto out_rest = static_cast<unsigned int>(out_end - end.out);
    *inbuf = reinterpret_cast<const char *>(end.in);
    *inbytesleft = in_rest;
    *outbuf = reinterpret_cast<char *>(end.out);
    *outbytesleft = out_rest;
    const bool whole = in_rest == 0;
    if (whole || (in_rest == 1 && out_rest > 0 && !st->via_iconvstr && is_big5_lead(*end.in))) {
        st->non_id_count = 0;
        st->_errno = whole ? 0 : EINVAL;
        errno = st->_errno;
        return whole ? 0 : ICV_ERROR;
    }
    return loop_call(st, inbuf, inbytesleft, outbuf, outbytesleft);
}
#endif

}  // namespace

unsigned int pairing_iconv(conv_state *st, const char **inbuf, unsigned int *inbytesleft,
                           char **outbuf, unsigned int *outbytesleft) noexcept {
    // Flushes, and calls the engine would refuse or fail on, are the
    // engine's; so is every state other than the module's plain one.
    if (st == nullptr || inbuf == nullptr || *inbuf == nullptr || outbuf == nullptr ||
        !big5hk_utf8_plain_state(st))
        return _generic_iconv(st, inbuf, inbytesleft, outbuf, outbytesleft);
#if HKICONV_HAVE_AVX2_PATH
    if (*inbytesleft - kShortCallMin < kShortCallEnd - kShortCallMin)
        return short_call(st, inbuf, inbytesleft, outbuf, outbytesleft);
#endif
    return loop_call(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

}  // namespace hkiconv

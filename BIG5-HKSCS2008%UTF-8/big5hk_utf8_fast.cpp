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
// store that ends an ASCII run or a cut block puts back the bytes it read
// beyond them.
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
#include <immintrin.h>
#define HKICONV_HAVE_AVX2_PATH 1
#else
#define HKICONV_HAVE_AVX2_PATH 0
#endif

#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_index.h"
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

// Copies the ASCII run at in, as far as it goes but not past limit, which
// must leave room for the same number of output bytes. A byte that ends the
// run (>= 0x80, or NUL when kNulStops) is not copied.
template <bool kNulStops>
[[gnu::always_inline]] inline void copy_ascii_run(const unsigned char *&in, const unsigned char *limit,
                    unsigned char *&out) noexcept {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    // Bits of the bytes that end the run, one per byte of the block.
    const auto stoppers = [=](__m128i v) noexcept {
        int mask = _mm_movemask_epi8(v);
        if constexpr (kNulStops) mask |= _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero));
        return static_cast<unsigned int>(mask);
    };
    // One 16-byte block, copied whole; or up to the byte that ends the run,
    // and then the run is over (true).
    const auto copy_block = [&]() noexcept {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        const unsigned int mask = stoppers(v);
        if (mask != 0) {
            const auto n = static_cast<std::size_t>(std::countr_zero(mask));
            // The run's bytes over the bytes that were there, in one
            // store: no branch on the run's length, which in text that
            // switches between ASCII and Chinese the processor cannot
            // foresee. What this call stored at out or beyond before (by
            // such a store or the block path's) was put back as it was,
            // so the bytes loaded are the caller's.
            const __m128i mine = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(n)),
                                                _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
            const __m128i there = _mm_loadu_si128(reinterpret_cast<const __m128i *>(out));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                             _mm_or_si128(_mm_and_si128(mine, v), _mm_andnot_si128(mine, there)));
            in += n;
            out += n;
            return true;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
        in += 16;
        out += 16;
        return false;
    };
    // Most runs in Chinese text are short: the first block is looked at on
    // its own before whole 64-byte blocks are.
    if (limit - in >= 16 && copy_block()) return;
    while (limit - in >= 64) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16));
        const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 32));
        const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 48));
        __m128i any = _mm_or_si128(_mm_or_si128(v0, v1), _mm_or_si128(v2, v3));
        if constexpr (kNulStops) {
            const __m128i low = _mm_min_epu8(_mm_min_epu8(v0, v1), _mm_min_epu8(v2, v3));
            any = _mm_or_si128(any, _mm_cmpeq_epi8(low, zero));
        }
        if (_mm_movemask_epi8(any) != 0) break;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v0);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), v1);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 32), v2);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 48), v3);
        in += 64;
        out += 64;
    }
    while (limit - in >= 16)
        if (copy_block()) return;
#else
    // Eight bytes at a time: the run goes on while no byte has its top bit
    // set (and, with kNulStops, no byte is 0).
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    constexpr std::uint64_t kLow = 0x0101010101010101ull;
    while (limit - in >= 8) {
        std::uint64_t w;
        std::memcpy(&w, in, 8);
        std::uint64_t stop = w & kHigh;
        if constexpr (kNulStops) stop |= (w - kLow) & ~w & kHigh;
        if (stop != 0) break;
        std::memcpy(out, &w, 8);
        in += 8;
        out += 8;
    }
#endif
    while (in < limit && ascii_goes_through(*in, kNulStops)) *out++ = *in++;
}

#if HKICONV_HAVE_AVX2_PATH
// Whether the processor runs the AVX2 block path; asked once.
[[nodiscard]] bool cpu_has_avx2() noexcept {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

#endif

// Where the bulk step stopped.
struct BulkPositions {
    const unsigned char *in;
    unsigned char *out;
};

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

#define HKICONV_BULK_NAME bulk_convert_plain
#define HKICONV_BULK_TRIES 0
#define HKICONV_BULK_TRY(in, limit, out, tries)
#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_bulk.inc"
#undef HKICONV_BULK_NAME
#undef HKICONV_BULK_TRIES
#undef HKICONV_BULK_TRY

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

// Hands the input to the block path when its first block may be one: eight
// double-byte characters begin with bytes of 0x80 and above at the even
// places, which is cheap to test here.
[[gnu::always_inline]] inline void try_blocks(const unsigned char *&in, const unsigned char *limit,
                                              unsigned char *&out, BlockTries &tries) noexcept {
    if (tries.skip != 0) {
        --tries.skip;
        return;
    }
    const unsigned char *const start = in;
    if (limit - in >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        if ((_mm_movemask_epi8(bytes) & 0x5555) == 0x5555) dbcs_blocks_avx2(in, limit, out);
    }
    const int blocks = static_cast<int>((in - start) / 16);
    tries.balance = std::clamp(tries.balance + blocks - 1, -8, 8);
    if (tries.balance < 0) tries.skip = 8;
}

#define HKICONV_BULK_NAME bulk_convert_avx2
#define HKICONV_BULK_TRIES 1
#define HKICONV_BULK_TRY(in, limit, out, tries) try_blocks(in, limit, out, tries)
#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_bulk.inc"
#undef HKICONV_BULK_NAME
#undef HKICONV_BULK_TRIES
#undef HKICONV_BULK_TRY

// The instantiations the dispatch calls, made inside the region.
BulkPositions bulk_avx2_nul_stops(const unsigned char *in, const unsigned char *in_end,
                                  unsigned char *out, unsigned char *out_end) noexcept {
    return bulk_convert_avx2<true>(in, in_end, out, out_end);
}
BulkPositions bulk_avx2(const unsigned char *in, const unsigned char *in_end, unsigned char *out,
                        unsigned char *out_end) noexcept {
    return bulk_convert_avx2<false>(in, in_end, out, out_end);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

// The engine's operations for this pairing: the bulk step in front of the
// per-character step, which stays the descriptors' own.
// kBlocks: whether the AVX2 block path may be taken (when the processor has
// it); without it the bulk step is the one for every processor.
template <bool kBlocks>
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
        // A block needs 16 bytes and a span to run in: short calls take the
        // lighter portable step.
        const bool avx2 = kBlocks && *inbytesleft >= 64 && cpu_has_avx2();
#else
        constexpr bool avx2 = false;
#endif
        if (avx2) {
#if HKICONV_HAVE_AVX2_PATH
            end = st->via_iconvstr ? bulk_avx2_nul_stops(in, in_end, out, out_end)
                                   : bulk_avx2(in, in_end, out, out_end);
#endif
        } else {
            end = st->via_iconvstr ? bulk_convert_plain<true>(in, in_end, out, out_end)
                                   : bulk_convert_plain<false>(in, in_end, out, out_end);
        }
        *inbytesleft -= static_cast<unsigned int>(end.in - in);
        *outbytesleft -= static_cast<unsigned int>(end.out - out);
        *inbuf = end.in;
        *outbuf = end.out;
    }
};

}  // namespace

bool big5hk_utf8_plain_state(const conv_state *st) noexcept {
    return st->from_enc == &big5hk2008_desc && st->to_enc == &utf8_desc && st->from_wchar == 0 &&
           st->to_wchar == 0 && st->comp_mode == 1 && st->comp_tab == unicode_comp_hk_tab &&
           st->comp_tab_len == 4 && (st->behavior & kUnhexBits) == 0 && st->hex_buf_len == 0 &&
           st->comp_buf_len == 0;
}

unsigned int big5hk_utf8_convert(conv_state *st, const unsigned char **inbuf,
                                 unsigned int *inbytesleft, unsigned char **outbuf,
                                 unsigned int *outbytesleft) noexcept {
    return run_conversion_loop<Big5hkUtf8LoopOps<true>>(st, inbuf, inbytesleft, outbuf,
                                                        outbytesleft);
}

unsigned int big5hk_utf8_convert_portable(conv_state *st, const unsigned char **inbuf,
                                          unsigned int *inbytesleft, unsigned char **outbuf,
                                          unsigned int *outbytesleft) noexcept {
    return run_conversion_loop<Big5hkUtf8LoopOps<false>>(st, inbuf, inbytesleft, outbuf,
                                                         outbytesleft);
}

unsigned int pairing_iconv(conv_state *st, const char **inbuf, unsigned int *inbytesleft,
                           char **outbuf, unsigned int *outbytesleft) noexcept {
    // Flushes, and calls the engine would refuse or fail on, are the
    // engine's; so is every state other than the module's plain one.
    if (st == nullptr || inbuf == nullptr || *inbuf == nullptr || outbuf == nullptr ||
        !big5hk_utf8_plain_state(st))
        return _generic_iconv(st, inbuf, inbytesleft, outbuf, outbytesleft);
    const auto *in = reinterpret_cast<const unsigned char *>(*inbuf);
    auto *out = reinterpret_cast<unsigned char *>(*outbuf);
    const unsigned int result = big5hk_utf8_convert(st, &in, inbytesleft, &out, outbytesleft);
    *inbuf = reinterpret_cast<const char *>(in);
    *outbuf = reinterpret_cast<char *>(out);
    return result;
}

}  // namespace hkiconv

// The short road of the BIG5-HKSCS to UTF-8 fast path on a processor with
// AVX2 and no AVX-512: calls and spans of 12 to 63 bytes go by windows of
// sixteen bytes of any text, as they do with AVX-512, but without byte
// compression. A window is cut into eight slots of two input bytes; at most
// one pair starts in a slot, so each slot's output is its ASCII bytes and
// the form of that pair, which two variable shifts put together in a 64-bit
// lane, and one shuffle per two slots packs them. Called only when the
// processor has all the features named below.
#define ICV_SOURCE_FILE "BIG5-HKSCS2008%UTF-8/big5hk_utf8_avx2_short"
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_index.h"
#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_kernels.h"
#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_windows.h"
#include "generic_iconv/fast_path_driver.h"

// Everything from here to the end of the region is compiled for AVX2 with
// the bit instructions that processors with AVX2 have (the driver checks
// for them as well).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,lzcnt,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,lzcnt,popcnt")
#endif

namespace hkiconv::big5hk_utf8 {
namespace {

static_assert(Kernels::kShortCallMin >= 8 && Kernels::kWindow == 16,
              "a window shorter than its span is read as two 8-byte halves");

// Shuffle controls: byte i of the first half is i, of the second half 0x80
// (a zero byte). Read from i on, they move bytes i and on to the front.
alignas(32) constexpr unsigned char kSlide[32] = {0,    1,    2,    3,    4,    5,    6,    7,
                                                  8,    9,    10,   11,   12,   13,   14,   15,
                                                  0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                                  0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

// The n bytes at in (n at most 16), the rest of the vector zero. A window
// shorter than sixteen bytes is read without reading past in_end or before
// span, where the span starts: as the last sixteen bytes of the span when
// it has them, else (a span of fewer than sixteen bytes, at least eight) as
// two 8-byte halves that overlap.
[[gnu::always_inline]] inline __m128i load_window(const unsigned char *in, unsigned int n,
                                                  const unsigned char *in_end, const unsigned char *span) noexcept {
    if (n == 16) return _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    if (in_end - span >= 16)
        return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in_end - 16)),
                                _mm_loadu_si128(reinterpret_cast<const __m128i *>(kSlide + 16 - n)));
    const __m128i halves = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(in)),
                                              _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in + n - 8)));
    const __m128i control = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(kSlide)),
                                               _mm_loadl_epi64(reinterpret_cast<const __m128i *>(kSlide + 24 - n)));
    return _mm_shuffle_epi8(halves, control);
}

// The window's constants, read from memory: an instruction takes such a
// load as an operand, where a constant built from an immediate costs two.
// 32 bytes each, in the order of the names below.
enum WindowWord : unsigned int {
    kEmpty, kBelowLowTrails, kBeyondLowTrails, kBelowHighTrails, kBeyondHighTrails, kRowWidth, kTrailGap,
    kFirstPlace, kHighBytes, kOddLanes, kSlotBits, kSixteen, kSlotWords, kEightQ, kOnes, kPlaces,
    kPlacesPlusOne, kEights, kByteBits, kSpreadBytes, kEightW, kWindowWords
};
struct alignas(32) WindowWordTable {
    std::uint8_t bytes[kWindowWords][32];
};
inline constexpr WindowWordTable kWindowWordTable = [] {
    WindowWordTable t{};
    const auto words = [&](WindowWord v, auto value_of) {
        for (unsigned int i = 0; i < 16; ++i) {
            const auto x = static_cast<unsigned int>(value_of(i));
            t.bytes[v][2 * i] = static_cast<std::uint8_t>(x);
            t.bytes[v][2 * i + 1] = static_cast<std::uint8_t>(x >> 8);
        }
    };
    const auto bytes = [&](WindowWord v, auto value_of) {
        for (unsigned int i = 0; i < 32; ++i) t.bytes[v][i] = static_cast<std::uint8_t>(value_of(i));
    };
    words(kEmpty, [](unsigned int) { return kIndexCells; });
    words(kBelowLowTrails, [](unsigned int) { return big5::kFirstLowTrail - 1; });
    words(kBeyondLowTrails, [](unsigned int) { return big5::kLastLowTrail + 1; });
    words(kBelowHighTrails, [](unsigned int) { return big5::kFirstHighTrail - 1; });
    words(kBeyondHighTrails, [](unsigned int) { return big5::kLastHighTrail + 1; });
    words(kRowWidth, [](unsigned int) { return kIndexTrails; });
    words(kTrailGap, [](unsigned int) { return big5::kTrailGap; });
    words(kFirstPlace, [](unsigned int) { return big5::place_bias(kIndexFirstLead); });
    words(kHighBytes, [](unsigned int) { return 0x7Fu; });
    words(kOddLanes, [](unsigned int i) { return i % 2 == 1 ? 0xFFFFu : 0u; });
    // A 32-bit lane a slot: the bit of its first byte in a mask of lanes.
    words(kSlotBits, [](unsigned int i) { return i % 2 == 0 ? 1u << i : 0u; });
    words(kSixteen, [](unsigned int i) { return i % 2 == 0 ? 16u : 0u; });
    // Bytes 0-1, 4-5, 8-9 and 12-13 of each 128-bit lane to its front.
    bytes(kSlotWords, [](unsigned int i) {
        const unsigned int b = i % 16;
        return b < 8 ? (b / 2) * 4 + b % 2 : 0x80u;
    });
    bytes(kEightQ, [](unsigned int i) { return i % 8 == 0 ? 8u : 0u; });
    bytes(kOnes, [](unsigned int) { return 1u; });
    bytes(kPlaces, [](unsigned int i) { return i % 16; });
    bytes(kPlacesPlusOne, [](unsigned int i) { return i % 16 + 1; });
    bytes(kEights, [](unsigned int) { return 8u; });
    bytes(kByteBits, [](unsigned int i) { return 1u << (i % 8); });
    bytes(kSpreadBytes, [](unsigned int i) { return (i % 16) / 8; });
    words(kEightW, [](unsigned int) { return 8u; });
    return t;
}();

// The table's address hidden from the compiler, which would otherwise
// build the constants from immediates all the same.
struct Words {
    const WindowWordTable *table = &kWindowWordTable;
    Words() noexcept { asm("" : "+r"(table)); }
    [[nodiscard]] __m256i operator()(WindowWord v) const noexcept {
        return _mm256_load_si256(reinterpret_cast<const __m256i *>(table->bytes[v]));
    }
    [[nodiscard]] __m128i half(WindowWord v) const noexcept {
        return _mm_load_si128(reinterpret_cast<const __m128i *>(table->bytes[v]));
    }
};

// What a window converts when it holds a pair without a cell or a NUL that
// ends a one-shot string: the characters before the first of them, which
// all have a form, by the exact rule; out of the window's way. A pair's
// slot has no form byte when its cell is empty.
template <bool kNulStops>
[[nodiscard, gnu::noinline]] BulkPositions convert_before_stop(const unsigned char *in, [[maybe_unused]] __m128i bytes,
                                                               std::uint32_t pairs, [[maybe_unused]] std::uint32_t ascii,
                                                               std::uint32_t form_bytes, unsigned char *out) noexcept {
    std::uint32_t stoppers = 0;
    for (std::uint32_t p = pairs; p != 0; p &= p - 1) {
        const auto lane = static_cast<unsigned int>(std::countr_zero(p));
        if ((form_bytes >> (4 * (lane / 2)) & 1u) == 0) stoppers |= 1u << lane;
    }
    if constexpr (kNulStops)
        stoppers |= static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()))) & ascii;
    const auto stop = static_cast<unsigned int>(std::countr_zero(stoppers));
    return Kernels::bulk<Level::avx2>(kNulStops, in, in + stop, out, out + Kernels::kWindowRoomAvx2);
}

// One window of up to sixteen bytes at in, which starts at a character, of
// a span that starts at span: converts what bulk_convert would of it into
// at least Kernels::kWindowRoomAvx2 bytes of room, and returns false when
// the step ends there.
//
// Slot k holds input bytes 2k and 2k+1; a pair starts at one of them at
// most (a lead's next byte is its trail), so the slot's output is: byte 2k
// if it is ASCII, the form of the pair that starts in the slot if one does,
// byte 2k+1 if it is ASCII. Its cell is loaded by the slot's own load, the
// empty cell where no pair starts, and the slot's bytes come together in a
// 64-bit lane by two variable shifts. Two slots a 128-bit lane are packed
// by one shuffle whose control follows from the first slot's length, and
// the four packed pairs of slots are stored one after the other, each
// store's bytes beyond its forms covered by the next; the bytes beyond the
// window's output are put back as they were.
template <bool kNulStops>
[[gnu::always_inline]] inline bool convert_window(const unsigned char *&in, const unsigned char *const in_end,
                                                  const unsigned char *const span, unsigned char *&out) noexcept {
    const auto n = static_cast<unsigned int>(std::min<std::ptrdiff_t>(in_end - in, 16));
    const bool last = in_end - in == n;
    const __m128i bytes = load_window(in, n, in_end, span);
    const auto high = static_cast<std::uint32_t>(_mm_movemask_epi8(bytes));
    // A window of sixteen ASCII bytes is copied as it is.
    if (n == 16 && high == 0 &&
        (!kNulStops || _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())) == 0)) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), bytes);
        in += 16;
        out += 16;
        return true;
    }
    // Whether the window's last byte is a lead whose trail is not in it
    // follows from the run of high bytes that ends the window, whose leads
    // are at even distances from its start.
    const unsigned int end_place = n - 1;
    const auto run_start = static_cast<unsigned int>(std::bit_width(~high & ((1u << end_place) - 1)));
    const unsigned int cut = (high >> end_place) & ~(end_place - run_start) & 1u;
    const unsigned int taken = n - cut;
    if (taken == 0) return false;
    const std::uint32_t leads = lead_bytes(high);
    const std::uint32_t chars = ~(leads << 1) & ((1u << taken) - 1);
    const std::uint32_t pairs = leads & chars;
    const std::uint32_t ascii = chars & ~leads;
    const Words w;

    // A lane a byte: the pair that starts there, as lead and trail, and its
    // cell's place in the index, or the empty cell's for a lane where no
    // pair starts and for a pair outside the index (a lead outside it gives
    // a place beyond its end; below the first lead, the 16-bit difference
    // wraps).
    const __m256i lead = _mm256_cvtepu8_epi16(bytes);
    const __m256i trail = _mm256_cvtepu8_epi16(_mm_srli_si128(bytes, 1));
    const __m256i trail_lo = _mm256_and_si256(_mm256_cmpgt_epi16(trail, w(kBelowLowTrails)),
                                              _mm256_cmpgt_epi16(w(kBeyondLowTrails), trail));
    const __m256i trail_hi = _mm256_and_si256(_mm256_cmpgt_epi16(trail, w(kBelowHighTrails)),
                                              _mm256_cmpgt_epi16(w(kBeyondHighTrails), trail));
    const __m256i index =
        _mm256_sub_epi16(_mm256_add_epi16(_mm256_mullo_epi16(lead, w(kRowWidth)),
                                          _mm256_sub_epi16(trail, _mm256_and_si256(trail_hi, w(kTrailGap)))),
                         w(kFirstPlace));
    // A pair starts at a slot's first byte if that byte is a lead, else at
    // its second if that one is a high byte: the places of second bytes
    // that are not are the empty cell's, before the leads are known. What
    // the window does not take (a cut lead, bytes beyond it) has no trail.
    const __m256i low_second = _mm256_andnot_si256(_mm256_cmpgt_epi16(lead, w(kHighBytes)), w(kOddLanes));
    const __m256i mine = _mm256_andnot_si256(low_second, _mm256_or_si256(trail_lo, trail_hi));
    const __m256i places = _mm256_min_epu16(_mm256_blendv_epi8(w(kEmpty), index, mine), w(kEmpty));
    // Each slot's place, by the leads at first bytes; four slots to a
    // general register.
    const __m256i second = _mm256_and_si256(
        _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(leads)), w(kSlotBits)),
                           _mm256_setzero_si256()),
        w(kSixteen));
    const __m256i slot_places = _mm256_shuffle_epi8(_mm256_srlv_epi32(places, second), w(kSlotWords));
    const __m128i low_cells = cells_at(static_cast<std::uint64_t>(_mm256_extract_epi64(slot_places, 0)));
    const __m128i high_cells = cells_at(static_cast<std::uint64_t>(_mm256_extract_epi64(slot_places, 2)));

    // The form bytes of the slots' cells, four bits a slot: a form byte is
    // never 0, and an empty cell is 0 all through. With the ASCII bytes, two
    // bits a slot, they say where each pair of slots' output starts.
    const auto form_bytes = ~static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_setr_m128i(low_cells, high_cells), _mm256_setzero_si256())));
    // A pair without a cell, or a NUL that ends a one-shot string, ends the
    // step after the characters before it: fewer slots with a cell than
    // pairs.
    bool stops = std::popcount(form_bytes & 0x11111111u) != std::popcount(pairs);
    if constexpr (kNulStops)
        stops |= (static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()))) & ascii) != 0;
    if (stops) {
        const BulkPositions end = convert_before_stop<kNulStops>(in, bytes, pairs, ascii, form_bytes, out);
        in = end.in;
        out = end.out;
        return false;
    }
    const std::uint64_t out_bytes = std::uint64_t{form_bytes} | std::uint64_t{ascii} << 32;
    const auto at1 = static_cast<unsigned int>(std::popcount(out_bytes & 0x0000000F000000FFull));
    const auto at2 = static_cast<unsigned int>(std::popcount(out_bytes & 0x000000FF0000FFFFull));
    const auto at3 = static_cast<unsigned int>(std::popcount(out_bytes & 0x00000FFF00FFFFFFull));
    const auto written = static_cast<unsigned int>(std::popcount(out_bytes));

    // A slot's output in a 64-bit lane: its ASCII bytes (byte 2k+1 moved
    // to the front when byte 2k is not ASCII) and its cell after byte 2k
    // when that one is; and its length, its form bytes (never 0, and an
    // empty cell is 0 all through) and its ASCII bytes.
    const __m128i ascii_lanes = _mm_cmpeq_epi8(
        _mm_and_si128(_mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(ascii)), w.half(kSpreadBytes)), w.half(kByteBits)),
        w.half(kByteBits));
    const __m128i ascii_bytes = _mm_and_si128(bytes, ascii_lanes);
    const __m128i first_ascii = _mm_and_si128(ascii_lanes, w.half(kEightW));
    const __m128i ascii_ones = _mm_and_si128(ascii_lanes, w.half(kOnes));
    const auto slots = [&](__m128i ascii_half, __m128i first_half, __m128i cells_half) noexcept {
        const __m256i shift = _mm256_cvtepu16_epi64(first_half);
        return _mm256_or_si256(
            _mm256_srlv_epi64(_mm256_cvtepu16_epi64(ascii_half), _mm256_xor_si256(shift, w(kEightQ))),
            _mm256_sllv_epi64(_mm256_cvtepu32_epi64(cells_half), shift));
    };
    const auto lengths = [&](__m128i ones_half, __m128i cells_half) noexcept {
        const __m256i c = _mm256_cvtepu32_epi64(cells_half);
        const __m256i ones =
            _mm256_add_epi8(_mm256_add_epi8(_mm256_cmpeq_epi8(c, _mm256_setzero_si256()), w(kOnes)),
                            _mm256_cvtepu16_epi64(ones_half));
        return _mm256_sad_epu8(ones, _mm256_setzero_si256());
    };
    // Two slots a 128-bit lane, packed: the first slot's bytes, then the
    // second's from where the first's end.
    const auto pack = [&](__m256i slot_pair, __m256i length) noexcept {
        const __m256i first = _mm256_shuffle_epi8(length, _mm256_setzero_si256());
        const __m256i beyond = _mm256_cmpgt_epi8(w(kPlacesPlusOne), first);
        const __m256i control = _mm256_add_epi8(w(kPlaces), _mm256_and_si256(beyond, _mm256_sub_epi8(w(kEights), first)));
        return _mm256_shuffle_epi8(slot_pair, control);
    };
    const __m256i low_lengths = lengths(ascii_ones, low_cells);
    const __m256i high_lengths = lengths(_mm_srli_si128(ascii_ones, 8), high_cells);
    const __m256i low_packed = pack(slots(ascii_bytes, first_ascii, low_cells), low_lengths);
    const __m256i high_packed =
        pack(slots(_mm_srli_si128(ascii_bytes, 8), _mm_srli_si128(first_ascii, 8), high_cells), high_lengths);

    // What the last store writes beyond the output is put back.
    const __m128i beyond = _mm_loadu_si128(reinterpret_cast<const __m128i *>(out + written));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(low_packed));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + at1), _mm256_extracti128_si256(low_packed, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + at2), _mm256_castsi256_si128(high_packed));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + at3), _mm256_extracti128_si256(high_packed, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + written), beyond);
    out += written;
    in += taken;
    // A lead that ends the span waits for its trail.
    return !(last && cut != 0);
}

// The short step of a longer span, window by window. It stops where
// bulk_convert would, and leaves the end of an output buffer to the AVX2
// bulk step.
template <bool kNulStops>
[[nodiscard, gnu::noinline]] BulkPositions short_convert(const unsigned char *in, const unsigned char *const in_end,
                                                         unsigned char *out, unsigned char *const out_end) noexcept {
    const unsigned char *const span = in;
    while (in < in_end) {
        if (out_end - out < Kernels::kWindowRoomAvx2)
            return Kernels::bulk<Level::avx2>(kNulStops, in, in_end, out, out_end);
        if (!convert_window<kNulStops>(in, in_end, span, out)) break;
    }
    return {in, out};
}

// Windows while the text ahead switches: 32 bytes of ASCII go faster by
// the ASCII run's copy, and sixteen pairs ahead (a byte of 0x80 and above
// at every even place) by the blocks or the scalar step's run.
template <bool kNulStops>
[[gnu::always_inline]] inline BulkPositions switch_windows(const unsigned char *in, const unsigned char *const limit,
                                                           unsigned char *out) noexcept {
    const unsigned char *const span = in;
    while (limit - in >= 32) {
        const auto high = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in))));
        if (high == 0 || (high & 0x55555555u) == 0x55555555u) break;
        if (!convert_window<kNulStops>(in, limit, span, out)) break;
    }
    return {in, out};
}

}  // namespace

template <>
[[gnu::noinline]] BulkPositions Kernels::switch_windows_avx2<false>(const unsigned char *in,
                                                                    const unsigned char *limit,
                                                                    unsigned char *out) noexcept {
    return switch_windows<false>(in, limit, out);
}
template <>
[[gnu::noinline]] BulkPositions Kernels::switch_windows_avx2<true>(const unsigned char *in,
                                                                   const unsigned char *limit,
                                                                   unsigned char *out) noexcept {
    return switch_windows<true>(in, limit, out);
}

// The short step of a call whose input one window holds; a leaf of its
// own, so that the most common short call saves no registers.
template <>
[[gnu::noinline, gnu::aligned(64)]] BulkPositions Kernels::one_window_avx2<false>(const unsigned char *in,
                                                                                  const unsigned char *in_end,
                                                                                  unsigned char *out) noexcept {
    static_cast<void>(convert_window<false>(in, in_end, in, out));
    return {in, out};
}
template <>
[[gnu::noinline]] BulkPositions Kernels::one_window_avx2<true>(const unsigned char *in, const unsigned char *in_end,
                                                               unsigned char *out) noexcept {
    static_cast<void>(convert_window<true>(in, in_end, in, out));
    return {in, out};
}

BulkPositions Kernels::short_bulk_avx2(bool nul_stops, const unsigned char *in, const unsigned char *in_end,
                                       unsigned char *out, unsigned char *out_end) noexcept {
    if (in_end - in <= kWindow && out_end - out >= kWindowRoomAvx2)
        return nul_stops ? one_window_avx2<true>(in, in_end, out) : one_window_avx2<false>(in, in_end, out);
    return nul_stops ? short_convert<true>(in, in_end, out, out_end) : short_convert<false>(in, in_end, out, out_end);
}

}  // namespace hkiconv::big5hk_utf8

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace hkiconv::big5hk_utf8 {

// The AVX2 short road, compiled for every processor (the driver calls it
// only where the processor has the features above), next to the window it
// calls.
[[gnu::aligned(64)]] unsigned int Kernels::short_call_avx2(conv_state *st, const char **inbuf,
                                                           unsigned int *inbytesleft, char **outbuf,
                                                           unsigned int *outbytesleft) noexcept {
    return fast_path::short_road<Kernels, Level::avx2>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

}  // namespace hkiconv::big5hk_utf8
#endif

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
// descriptors exactly as the generic loop does. It writes only the bytes it
// counts, so the output buffer beyond the returned position is untouched.
#define ICV_SOURCE_FILE "BIG5-HKSCS2008%UTF-8/big5hk_utf8_fast"
#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_fast.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_index.h"
#include "generic_iconv/conversion_loop.h"
#include "generic_iconv/pairing_entry.h"

namespace hkiconv {
namespace {

// Below this many characters of hoisted room the bulk step checks each
// character on its own.
constexpr std::size_t kMinSpan = 8;

void store_u16(unsigned char *p, std::uint32_t bytes) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        const auto v = static_cast<std::uint16_t>(bytes);
        std::memcpy(p, &v, sizeof v);
    } else {
        p[0] = static_cast<unsigned char>(bytes);
        p[1] = static_cast<unsigned char>(bytes >> 8);
    }
}

// Writes the 2 to 4 UTF-8 bytes of a cell and nothing beyond them: the first
// two bytes, then the last two (which overlap the first for fewer than 4).
[[nodiscard]] unsigned int store_cell(unsigned char *out, std::uint32_t cell) noexcept {
    const unsigned int len = big5hk_utf8_cell_length(cell);
    store_u16(out, cell);
    store_u16(out + len - 2, cell >> (8 * (len - 2)));
    return len;
}

// Copies 1 to 15 bytes with at most two overlapping stores.
void copy_short(unsigned char *dst, const unsigned char *src, std::size_t n) noexcept {
    if (n >= 8) {
        std::uint64_t a, b;
        std::memcpy(&a, src, 8);
        std::memcpy(&b, src + n - 8, 8);
        std::memcpy(dst, &a, 8);
        std::memcpy(dst + n - 8, &b, 8);
    } else if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, src, 4);
        std::memcpy(&b, src + n - 4, 4);
        std::memcpy(dst, &a, 4);
        std::memcpy(dst + n - 4, &b, 4);
    } else if (n >= 2) {
        std::uint16_t a, b;
        std::memcpy(&a, src, 2);
        std::memcpy(&b, src + n - 2, 2);
        std::memcpy(dst, &a, 2);
        std::memcpy(dst + n - 2, &b, 2);
    } else if (n == 1) {
        dst[0] = src[0];
    }
}

[[nodiscard]] constexpr bool ascii_goes_through(unsigned int b, bool nul_stops) noexcept {
    return b < 0x80 && !(nul_stops && b == 0);
}

// Copies the ASCII run at in, as far as it goes but not past limit, which
// must leave room for the same number of output bytes. A byte that ends the
// run (>= 0x80, or NUL when kNulStops) is not copied.
template <bool kNulStops>
void copy_ascii_run(const unsigned char *&in, const unsigned char *limit,
                    unsigned char *&out) noexcept {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    // Bits of the bytes that end the run, one per byte of the block.
    const auto stoppers = [=](__m128i v) noexcept {
        int mask = _mm_movemask_epi8(v);
        if constexpr (kNulStops) mask |= _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero));
        return static_cast<unsigned int>(mask);
    };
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
    while (limit - in >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        const unsigned int mask = stoppers(v);
        if (mask != 0) {
            const auto n = static_cast<std::size_t>(std::countr_zero(mask));
            copy_short(out, in, n);
            in += n;
            out += n;
            return;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
        in += 16;
        out += 16;
    }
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

// The bulk step: converts from [in, in_end) into [out, out_end) until it
// meets something for the per-character step or either buffer ends.
template <bool kNulStops>
void bulk_convert(const unsigned char *&in, const unsigned char *const in_end,
                  unsigned char *&out, unsigned char *const out_end) noexcept {
    // No character writes more than twice its bytes, so while a character
    // starts before safe_end both of its bytes are in the input and its
    // at most 4 output bytes fit: the room checks are made once per span.
    for (;;) {
        const auto in_left = static_cast<std::size_t>(in_end - in);
        const auto out_left = static_cast<std::size_t>(out_end - out);
        if (in_left < 2 || out_left < 4) break;
        const std::size_t span = std::min(in_left - 1, (out_left - 4) / 2);
        if (span < kMinSpan) break;
        const unsigned char *const safe_end = in + span;
        while (in < safe_end) {
            const unsigned int b = in[0];
            if (b < 0x80) {
                if (kNulStops && b == 0) return;
                copy_ascii_run<kNulStops>(in, safe_end, out);
                continue;
            }
            const std::uint32_t cell = big5hk_utf8_cell(b, in[1]);
            if (cell == 0) return;
            out += store_cell(out, cell);
            in += 2;
        }
    }
    // Near the end of either buffer: the exact rule for each character.
    while (in < in_end) {
        const unsigned int b = in[0];
        if (b < 0x80) {
            if ((kNulStops && b == 0) || out == out_end) return;
            *out++ = static_cast<unsigned char>(b);
            ++in;
            continue;
        }
        if (in_end - in < 2) return;
        const std::uint32_t cell = big5hk_utf8_cell(b, in[1]);
        if (cell == 0 || static_cast<std::size_t>(out_end - out) < big5hk_utf8_cell_length(cell))
            return;
        out += store_cell(out, cell);
        in += 2;
    }
}

// The engine's operations for this pairing: the bulk step in front of the
// per-character step, which stays the descriptors' own.
struct Big5hkUtf8LoopOps : DescriptorLoopOps {
    static constexpr bool kHasBulk = true;

    // The dispatch admits no state with escape restoration on.
    [[nodiscard]] static constexpr bool unhex_enabled(const conv_state *) noexcept { return false; }

    static void bulk(conv_state *st, const unsigned char **inbuf, unsigned int *inbytesleft,
                     unsigned char **outbuf, unsigned int *outbytesleft) noexcept {
        const unsigned char *in = *inbuf;
        unsigned char *out = *outbuf;
        const unsigned char *const in_end = in + *inbytesleft;
        unsigned char *const out_end = out + *outbytesleft;
        if (st->via_iconvstr)
            bulk_convert<true>(in, in_end, out, out_end);
        else
            bulk_convert<false>(in, in_end, out, out_end);
        *inbytesleft -= static_cast<unsigned int>(in - *inbuf);
        *outbytesleft -= static_cast<unsigned int>(out - *outbuf);
        *inbuf = in;
        *outbuf = out;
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
    return run_conversion_loop<Big5hkUtf8LoopOps>(st, inbuf, inbytesleft, outbuf, outbytesleft);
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

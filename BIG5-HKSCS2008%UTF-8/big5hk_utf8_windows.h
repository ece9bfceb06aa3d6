// What the windows of the AVX2 and the AVX-512 files share: where a
// window's characters start, and the loads of its pairs' cells.
#ifndef HKICONV_BIG5HK_UTF8_WINDOWS_H
#define HKICONV_BIG5HK_UTF8_WINDOWS_H

#include <concepts>
#include <cstdint>

#include <immintrin.h>

#include "BIG5-HKSCS2008%UTF-8/big5hk_utf8_index.h"

namespace hkiconv::big5hk_utf8 {
namespace {

// The lead bytes among the bytes of a window that starts at a character:
// high has a bit for each byte of 0x80 and above. A high byte is a lead
// unless the byte before it is one, so in each run of high bytes the leads
// are those an even distance from the run's start: at the even places of
// a run that starts at an even place, at the odd places of one that starts
// at an odd place. Adding a run's first bit to the run clears it, which
// picks out the runs that start at odd places without a loop.
template <std::unsigned_integral Mask>
[[nodiscard]] constexpr Mask lead_bytes(Mask high) noexcept {
    constexpr auto kEven = static_cast<Mask>(0x5555555555555555ull);
    const Mask run_starts = high & ~static_cast<Mask>(high << 1);
    const Mask odd_runs = high & ~static_cast<Mask>(high + (run_starts & ~kEven));
    return high & ((odd_runs & ~kEven) | (~odd_runs & kEven));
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

}  // namespace
}  // namespace hkiconv::big5hk_utf8

#endif

// The dense forward index of the BIG5-HKSCS to UTF-8 fast path: for every
// cell of lead bytes 0x87 to 0xFE by the 157 trail bytes, the UTF-8 bytes of
// the cell's code point ready to store. It is generated at build time from
// the same data file as big5hk2008_unicode_tab, which stays the source of
// truth (a test compares the two on every cell), and is plain constant data
// that needs no initialisation when the module is loaded.
#ifndef HKICONV_BIG5HK_UTF8_INDEX_H
#define HKICONV_BIG5HK_UTF8_INDEX_H

#include <array>
#include <bit>
#include <cstdint>

namespace hkiconv {

inline constexpr unsigned int kIndexFirstLead = 0x87;
inline constexpr unsigned int kIndexLeads = 0xFF - kIndexFirstLead;  // 120
inline constexpr unsigned int kIndexTrails = 157;
inline constexpr unsigned int kIndexCells = kIndexLeads * kIndexTrails;

// A cell holds the UTF-8 bytes with the first byte in the lowest 8 bits.
// 0 means "not here": a code without a pair, or one of the four composed
// characters, which the reader turns into private codes and the output
// stage decomposes; both are left to the generic per-character step.
extern const std::uint32_t big5hk_utf8_index[kIndexCells];

// Column of a trail byte in a row of the index, or kIndexTrails for a byte
// that is no trail byte.
inline constexpr std::array<std::uint8_t, 256> kTrailColumn = [] {
    std::array<std::uint8_t, 256> column{};
    for (unsigned int b = 0; b < 256; ++b) {
        if (b >= 0x40 && b <= 0x7E)
            column[b] = static_cast<std::uint8_t>(b - 0x40);
        else if (b >= 0xA1 && b <= 0xFE)
            column[b] = static_cast<std::uint8_t>(b - 0xA1 + 63);
        else
            column[b] = static_cast<std::uint8_t>(kIndexTrails);
    }
    return column;
}();

// The cell of a lead and trail byte, or 0 when the pair lies outside the
// index.
[[nodiscard]] inline std::uint32_t big5hk_utf8_cell(unsigned int lead, unsigned int trail) noexcept {
    const unsigned int row = lead - kIndexFirstLead;  // wraps for leads below 0x87
    const unsigned int column = kTrailColumn[trail & 0xFFu];
    if (row >= kIndexLeads || column >= kIndexTrails) return 0;
    return big5hk_utf8_index[row * kIndexTrails + column];
}

// Number of UTF-8 bytes in a non-zero cell: its significant bytes, since no
// byte of a multi-byte UTF-8 form is 0.
[[nodiscard]] constexpr unsigned int big5hk_utf8_cell_length(std::uint32_t cell) noexcept {
    return (static_cast<unsigned int>(std::bit_width(cell)) + 7u) / 8u;
}

}  // namespace hkiconv

#endif

// The dense forward index of the BIG5-HKSCS to UTF-8 fast path: for every
// cell of the rows the 2008 table fills (lead bytes 0x87 to 0xFE, 157 cells
// a row, laid out as encodings/BIG5-HKSCS2008_layout.h says), the UTF-8
// bytes of the cell's code point ready to store. It is generated at build time from
// the same data file as big5hk2008_unicode_tab, which stays the source of
// truth (a test compares the two on every cell), and is plain constant data
// that needs no initialisation when the module is loaded.
#ifndef HKICONV_BIG5HK_UTF8_INDEX_H
#define HKICONV_BIG5HK_UTF8_INDEX_H

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "encodings/BIG5-HKSCS2008_layout.h"

namespace hkiconv {

inline constexpr unsigned int kIndexFirstLead = big5::kFirstMappedLead;
inline constexpr unsigned int kIndexTrails = big5::kRowCells;
inline constexpr unsigned int kIndexCells = big5::kMappedCells;

// A cell holds the UTF-8 form in the order it is written: byte i of the form
// in bits 8i to 8i+7, the bits beyond a form of fewer than four bytes 0. The
// first byte gives the length. Inside a run of characters one 4-byte store
// puts a form in place (the next character's form covers what it wrote
// beyond); the last form of a run is stored exactly.
// Four bytes a cell keep the ideographs of common text within the first
// level of data cache.
// 0 means "not here": a code without a pair, or one of the four composed
// characters, which the reader turns into private codes and the output
// stage decomposes; both are left to the generic per-character step.
// The index is followed by one empty cell, kIndexCells, to which every pair
// outside the index is directed.
extern const std::uint32_t big5hk_utf8_index[kIndexCells + 1];

// Offsets into the index by lead and by trail byte, both tables holding a
// large sentinel for a byte outside the index, so that one comparison of
// their sum rejects either.
inline constexpr std::uint32_t kNoCell = 0x40000000u;
inline constexpr std::array<std::uint32_t, 256> kLeadOffset = [] {
    std::array<std::uint32_t, 256> offset{};
    for (unsigned int b = 0; b < 256; ++b) {
        const bool in_index = b >= kIndexFirstLead && big5::is_lead(b);
        offset[b] = in_index ? big5::cell_place(b, big5::kFirstLowTrail, kIndexFirstLead) : kNoCell;
    }
    return offset;
}();
inline constexpr std::array<std::uint32_t, 256> kTrailColumn = [] {
    std::array<std::uint32_t, 256> column{};
    for (unsigned int b = 0; b < 256; ++b) column[b] = big5::is_trail(b) ? big5::column_of_trail(b) : kNoCell;
    return column;
}();

// The cell of a lead and trail byte, or 0 when the pair lies outside the
// index (ASCII leads included).
[[nodiscard]] inline std::uint32_t big5hk_utf8_cell(unsigned char lead, unsigned char trail) noexcept {
    const std::uint32_t i = kLeadOffset[lead] + kTrailColumn[trail];
    // A branch, not a clamp: a clamp may be compiled through vector
    // registers, which lengthens the lookup.
    if (i >= kIndexCells) return 0;
    return big5hk_utf8_index[i];
}

// Length of a UTF-8 form by its first byte (the forms in the index have 2 to
// 4 bytes).
inline constexpr std::array<std::uint8_t, 256> kFormLength = [] {
    std::array<std::uint8_t, 256> length{};
    for (unsigned int b = 0xC0; b < 0xF8; ++b) length[b] = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    return length;
}();

// Number of UTF-8 bytes of a non-zero cell.
[[nodiscard]] constexpr unsigned int big5hk_utf8_cell_length(std::uint32_t cell) noexcept {
    return kFormLength[cell & 0xFFu];
}

// Stores the UTF-8 bytes of a non-zero cell at out and returns their number;
// nothing beyond them is written.
[[nodiscard]] inline unsigned int big5hk_utf8_store(unsigned char *out, std::uint32_t cell) noexcept {
    const unsigned int len = big5hk_utf8_cell_length(cell);
    // Two 2-byte stores, the second overlapping the first for a form of
    // fewer than four bytes.
    const auto first = static_cast<std::uint16_t>(cell);
    const auto last = static_cast<std::uint16_t>(cell >> (8 * (len - 2)));
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &first, 2);
        std::memcpy(out + len - 2, &last, 2);
    } else {
        out[0] = static_cast<unsigned char>(first);
        out[1] = static_cast<unsigned char>(first >> 8);
        out[len - 2] = static_cast<unsigned char>(last);
        out[len - 1] = static_cast<unsigned char>(last >> 8);
    }
    return len;
}

// Stores all four bytes of a non-zero cell at out, the form followed by up
// to two bytes that are not output, and returns the form's length. Only for
// a character that another stored form follows: that form begins where this
// one ends and covers the extra bytes.
[[nodiscard]] inline unsigned int big5hk_utf8_store_run(unsigned char *out, std::uint32_t cell) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &cell, 4);
    } else {
        for (unsigned int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(cell >> (8 * i));
    }
    return big5hk_utf8_cell_length(cell);
}

}  // namespace hkiconv

#endif

// The byte layout of BIG5-HKSCS, said once: which bytes lead and which trail
// a double-byte character, how a lead and a trail byte number a cell of the
// lead's row of 157, which rows the 2008 table fills, how the dense wide
// form counts the cells, and which four codes are composed characters.
//
// The encoding's reader, its dense wide form, the pairing's dense index and
// its vector kernels derive their arithmetic from here. The table generator
// (tools/gen_big5hk_tables.py) reads the seven byte values below from this
// file, and the sources it generates check the composed codes it finds in
// the data file against kComposedCodes when they are compiled.
#ifndef HKICONV_ENCODINGS_BIG5HKSCS2008_LAYOUT_H
#define HKICONV_ENCODINGS_BIG5HKSCS2008_LAYOUT_H

#include <array>

namespace hkiconv {
namespace big5 {

// The generator reads these lines: keep each one "inline constexpr unsigned
// int NAME = 0xNN;".
inline constexpr unsigned int kFirstLead = 0x81;
inline constexpr unsigned int kLastLead = 0xFE;
inline constexpr unsigned int kFirstLowTrail = 0x40;
inline constexpr unsigned int kLastLowTrail = 0x7E;
inline constexpr unsigned int kFirstHighTrail = 0xA1;
inline constexpr unsigned int kLastHighTrail = 0xFE;
// The rows of lead bytes 0x81 to 0x86 hold no character of the 2008 table:
// the pairing's dense index starts at this row.
inline constexpr unsigned int kFirstMappedLead = 0x87;

inline constexpr unsigned int kLeads = kLastLead - kFirstLead + 1;                 // 126
inline constexpr unsigned int kLowTrails = kLastLowTrail - kFirstLowTrail + 1;     // 63
inline constexpr unsigned int kHighTrails = kLastHighTrail - kFirstHighTrail + 1;  // 94
// The cells of one lead byte's row: the low trails in columns 0 to 62, the
// high trails in columns 63 to 156.
inline constexpr unsigned int kRowCells = kLowTrails + kHighTrails;  // 157
// The bytes between the two trail ranges, which a high trail's column skips.
inline constexpr unsigned int kTrailGap = kFirstHighTrail - kLastLowTrail - 1;  // 34

[[nodiscard]] constexpr bool is_lead(unsigned int b) noexcept { return b >= kFirstLead && b <= kLastLead; }
[[nodiscard]] constexpr bool is_low_trail(unsigned int b) noexcept {
    return b >= kFirstLowTrail && b <= kLastLowTrail;
}
[[nodiscard]] constexpr bool is_high_trail(unsigned int b) noexcept {
    return b >= kFirstHighTrail && b <= kLastHighTrail;
}
[[nodiscard]] constexpr bool is_trail(unsigned int b) noexcept { return is_low_trail(b) || is_high_trail(b); }

// The column of a trail byte in its row, 0 to 156, and back.
[[nodiscard]] constexpr unsigned int column_of_trail(unsigned int trail) noexcept {
    return is_high_trail(trail) ? trail - kFirstHighTrail + kLowTrails : trail - kFirstLowTrail;
}
[[nodiscard]] constexpr unsigned int trail_of_column(unsigned int column) noexcept {
    return column < kLowTrails ? kFirstLowTrail + column : kFirstHighTrail + (column - kLowTrails);
}

// The place of a pair's cell when the rows are counted from first_lead on:
// (lead - first_lead) * 157 + column. The vector kernels compute it for
// many pairs at once in the form
//     lead * kRowCells + trail - (high trail ? kTrailGap : 0) - place_bias(first_lead),
// which needs no branch and no subtraction before the multiplication.
[[nodiscard]] constexpr unsigned int place_bias(unsigned int first_lead) noexcept {
    return first_lead * kRowCells + kFirstLowTrail;
}
[[nodiscard]] constexpr unsigned int cell_place(unsigned int lead, unsigned int trail,
                                                unsigned int first_lead = kFirstLead) noexcept {
    return (lead - first_lead) * kRowCells + column_of_trail(trail);
}

// The rows that the 2008 table fills, kFirstMappedLead to kLastLead.
inline constexpr unsigned int kMappedLeads = kLastLead - kFirstMappedLead + 1;  // 120
inline constexpr unsigned int kMappedCells = kMappedLeads * kRowCells;           // 18,840

// The dense wide form: a single byte keeps its value, and the cells of all
// 126 rows are numbered on from 256, row by row.
inline constexpr unsigned int kFirstDenseDouble = 256;
inline constexpr unsigned int kLastDenseDouble = kFirstDenseDouble + kLeads * kRowCells - 1;  // 20,037
[[nodiscard]] constexpr unsigned int dense_of(unsigned int lead, unsigned int trail) noexcept {
    return kFirstDenseDouble + cell_place(lead, trail);
}
// The lead and trail byte of a dense value from kFirstDenseDouble to
// kLastDenseDouble.
[[nodiscard]] constexpr unsigned int lead_of_dense(unsigned int wc) noexcept {
    return kFirstLead + (wc - kFirstDenseDouble) / kRowCells;
}
[[nodiscard]] constexpr unsigned int trail_of_dense(unsigned int wc) noexcept {
    return trail_of_column((wc - kFirstDenseDouble) % kRowCells);
}

// The four composed characters, ascending: each stands for a base letter
// and a combining mark, is read as a private code and never looked up in
// the table (whose private-use values for them only the wide form shows).
inline constexpr std::array<unsigned int, 4> kComposedCodes = {0x8862, 0x8864, 0x88A3, 0x88A5};
[[nodiscard]] constexpr bool is_composed_code(unsigned int code) noexcept {
    for (const unsigned int c : kComposedCodes)
        if (code == c) return true;
    return false;
}

static_assert(kRowCells == 157 && kTrailGap == 0xA1 - 0x40 - 63);
static_assert(cell_place(0xA1, 0xA1, kFirstMappedLead) ==
              0xA1 * kRowCells + 0xA1 - kTrailGap - place_bias(kFirstMappedLead));
static_assert(cell_place(0x87, 0x40, kFirstMappedLead) == 0 &&
              cell_place(kLastLead, kLastHighTrail, kFirstMappedLead) == kMappedCells - 1);
static_assert(kLastDenseDouble == 20037 && dense_of(kLastLead, kLastHighTrail) == kLastDenseDouble);
static_assert(lead_of_dense(dense_of(0xA4, 0x7E)) == 0xA4 && trail_of_dense(dense_of(0xA4, 0x7E)) == 0x7E &&
              trail_of_dense(dense_of(0xA4, 0xA1)) == 0xA1);

}  // namespace big5

// Lead bytes 0x81 to 0xFE; trail bytes 0x40 to 0x7E and 0xA1 to 0xFE.
[[nodiscard]] constexpr bool is_big5_lead(unsigned int b) noexcept { return big5::is_lead(b); }
[[nodiscard]] constexpr bool is_big5_trail(unsigned int b) noexcept { return big5::is_trail(b); }

}  // namespace hkiconv

#endif

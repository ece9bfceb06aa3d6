#!/usr/bin/env python3
"""Generates the C++ sources of the BIG5-HKSCS-2008 forward mapping.

Usage: gen_big5hk_tables.py DATA_FILE OUTPUT_CPP [INDEX_CPP]

OUTPUT_CPP receives big5hk2008_unicode_tab, the sorted pair table that the
encoding searches and that stays the one source of truth. INDEX_CPP, when
given, receives the dense index of the BIG5-HKSCS to UTF-8 fast path: one
32-bit cell per lead byte 0x87-0xFE and trail byte (157 a lead), holding the
UTF-8 form of the cell's code point ready to store (byte i of the form in
bits 8i to 8i+7, the bits beyond a shorter form 0; the first byte gives the
length), or 0
where the fast path must leave the character to the generic per-character
step (cells without a pair, and the four composed characters, which are
read as private codes and decomposed on output).

DATA_FILE holds one pair a line, "0xBIG5 0xUCS4", ascending by Big5 code;
lines starting with '#' are comments. The figures the table is known by are
checked before anything is written, so a damaged data file fails the build
instead of shipping a wrong table.

The byte layout (lead and trail ranges, the first row of the index) is read
from encodings/BIG5-HKSCS2008_layout.h, where the C++ code takes it from too.
The composed characters are found in the data file, as the codes it maps to
private-use code points; the generated table checks them against the
layout's kComposedCodes when it is compiled.
"""
import os
import re
import sys

EXPECTED_PAIRS = 18470
EXPECTED_EMPTY_CELLS = 370  # cells of the mapped rows without a pair
EXPECTED_COMPOSED = 4
LAYOUT_HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "encodings",
                             "BIG5-HKSCS2008_layout.h")
LAYOUT_NAMES = ("kFirstLead", "kLastLead", "kFirstLowTrail", "kLastLowTrail", "kFirstHighTrail",
                "kLastHighTrail", "kFirstMappedLead")


def read_layout(path):
    """The byte values of the layout header, by name."""
    with open(path, encoding="ascii") as f:
        text = f.read()
    found = dict(re.findall(r"^inline constexpr unsigned int (k\w+) = (0x[0-9A-Fa-f]+);$", text, re.M))
    missing = [n for n in LAYOUT_NAMES if n not in found]
    if missing:
        sys.exit(f"{path}: no line 'inline constexpr unsigned int NAME = 0xNN;' for {', '.join(missing)}")
    return {n: int(found[n], 16) for n in LAYOUT_NAMES}


LAYOUT = read_layout(LAYOUT_HEADER)
TRAILS = (list(range(LAYOUT["kFirstLowTrail"], LAYOUT["kLastLowTrail"] + 1))
          + list(range(LAYOUT["kFirstHighTrail"], LAYOUT["kLastHighTrail"] + 1)))
INDEX_LEADS = range(LAYOUT["kFirstMappedLead"], LAYOUT["kLastLead"] + 1)


def read_pairs(path):
    pairs = []
    with open(path, encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            fields = line.split()
            if len(fields) != 2:
                sys.exit(f"{path}:{number}: expected two fields, got {line!r}")
            pairs.append((int(fields[0], 16), int(fields[1], 16)))
    return pairs


def check(pairs):
    problems = []
    if len(pairs) != EXPECTED_PAIRS:
        problems.append(f"{len(pairs)} pairs, expected {EXPECTED_PAIRS}")
    for (a, _), (b, _) in zip(pairs, pairs[1:]):
        if b <= a:
            problems.append(f"keys not strictly ascending at 0x{b:04X}")
            break
    keys = {k for k, _ in pairs}
    cells = {lead * 256 + trail for lead in INDEX_LEADS for trail in TRAILS}
    if not keys <= cells:
        problems.append(f"keys outside leads 0x{INDEX_LEADS[0]:02X}-0x{INDEX_LEADS[-1]:02X} and the trail ranges")
    if keys and min(keys) >> 8 != INDEX_LEADS[0]:
        problems.append(f"no pair in row 0x{INDEX_LEADS[0]:02X}, where the index starts")
    if len(cells - keys) != EXPECTED_EMPTY_CELLS:
        problems.append(f"{len(cells - keys)} empty cells, expected {EXPECTED_EMPTY_CELLS}")
    values = [v for _, v in pairs]
    if min(values) != 0xA2 or max(values) != 0x2F9D4:
        problems.append("values outside U+00A2..U+2F9D4")
    if len(composed_codes(pairs)) != EXPECTED_COMPOSED:
        problems.append(f"{len(composed_codes(pairs))} codes with private-use values, expected {EXPECTED_COMPOSED}")
    if problems:
        sys.exit("big5hkscs table check failed: " + "; ".join(problems))


def composed_codes(pairs):
    """The composed characters, ascending: the data file gives them their
    private-use values, which the reader never looks up (it reads them as
    private codes that the output stage decomposes)."""
    return sorted(k for k, v in pairs if 0xE000 <= v <= 0xF8FF)


def utf8_bytes(v):
    return chr(v).encode("utf-8")


def write_index(pairs, output):
    mapping = dict(pairs)
    composed = set(composed_codes(pairs))
    cells = []
    for lead in INDEX_LEADS:
        for trail in TRAILS:
            code = lead * 256 + trail
            if code not in mapping or code in composed:
                cells.append(0)
                continue
            b = utf8_bytes(mapping[code])
            # Every table value lies between U+00A2 and U+2F9D4, so the form
            # has two to four bytes and fits a cell in the order it is
            # written: one 4-byte store puts it in place.
            if not 2 <= len(b) <= 4:
                sys.exit(f"0x{code:04X}: UTF-8 form of {len(b)} bytes does not fit a cell")
            cells.append(int.from_bytes(b.ljust(4, b"\0"), "little"))
    cells.append(0)  # where every pair outside the index is directed
    rows = []
    for i in range(0, len(cells), 8):
        rows.append("    " + " ".join(f"0x{c:08X}u," for c in cells[i:i + 8]))
    text = (
        "// Generated by tools/gen_big5hk_tables.py from data/big5hkscs-2008.txt.\n"
        "// Do not edit; change the data file and rebuild.\n"
        "#include \"BIG5-HKSCS2008%UTF-8/big5hk_utf8_index.h\"\n\n"
        "namespace hkiconv {\n\n"
        f"const std::uint32_t big5hk_utf8_index[{len(cells)}] = {{\n"
        + "\n".join(rows)
        + "\n};\n\n}  // namespace hkiconv\n"
    )
    with open(output, "w", encoding="ascii") as f:
        f.write(text)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    data_file, output = sys.argv[1], sys.argv[2]
    pairs = read_pairs(data_file)
    check(pairs)
    if len(sys.argv) == 4:
        write_index(pairs, sys.argv[3])
    rows = []
    for i in range(0, len(pairs), 4):
        rows.append("    " + " ".join(f"{{0x{k:04X}, 0x{v:05X}}}," for k, v in pairs[i:i + 4]))
    composed = ", ".join(f"0x{k:04X}" for k in composed_codes(pairs))
    text = (
        "// Generated by tools/gen_big5hk_tables.py from data/big5hkscs-2008.txt.\n"
        "// Do not edit; change the data file and rebuild.\n"
        "#include <array>\n\n"
        "#include \"encodings/BIG5-HKSCS2008_layout.h\"\n"
        "#include \"encodings/encoding_common.h\"\n\n"
        "// The codes that the data file maps to private-use code points are the\n"
        "// composed characters that the reader and the fast path set apart.\n"
        f"static_assert(hkiconv::big5::kComposedCodes == std::array<unsigned int, {EXPECTED_COMPOSED}>{{{composed}}},\n"
        "              \"the data file's composed characters differ from the layout's\");\n\n"
        "// BIG5-HKSCS code (lead * 256 + trail) to UCS-4, ascending by code.\n"
        f"extern \"C\" ICV_EXPORT const code_pair big5hk2008_unicode_tab[{len(pairs)}] = {{\n"
        + "\n".join(rows)
        + "\n};\n"
    )
    with open(output, "w", encoding="ascii") as f:
        f.write(text)


if __name__ == "__main__":
    main()

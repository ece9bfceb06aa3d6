#!/usr/bin/env python3
"""Generates the reverse table of BIG5-HKSCS-2008: UCS-4 to BIG5-HKSCS.

Usage: gen_big5hk_reverse.py DATA_FILE OUTPUT_CPP [INDEX_CPP]

OUTPUT_CPP receives unicode_big5hk2008_tab, ascending by code point, and its
number of pairs, for the module that converts to BIG5-HKSCS. It is built from
the same data file as the forward table, read and checked by the forward
table's own generator, so that the two directions cannot drift apart.

Which forward pairs have no reverse pair, and why:
- the seven codes that map to U+FFFD: U+FFFD stands for characters the data
  does not name, so writing it as one of them would invent a character;
- the four composed characters (0x8862, 0x8864, 0x88A3, 0x88A5): their
  private-use values are no text anyone writes, and reading the codes gives
  a base letter and a combining mark, which composition on input turns back
  into the code;
- of the eight box-drawing characters that Big5 has twice, the 0xA2xx code:
  the 0xF9xx code is written (CHOSEN_DUPLICATES below).

INDEX_CPP, when given, receives the same pairs as the dense index of the
module's fast path: the code points below INDEX_END in blocks of
2**BLOCK_BITS, each block that holds a code stored once, the rest pointing at
one empty block. The two letters that may begin a composition (U+00CA,
U+00EA) have no cell, so that the fast path leaves them to composition.
"""
import os
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_big5hk_tables import check, read_pairs  # noqa: E402

REPLACEMENT_CHARACTER = 0xFFFD
COMPOSED_CODES = {0x8862, 0x8864, 0x88A3, 0x88A5}

# Code point -> the code written for it, where two codes decode to it. The
# 0xF9xx codes belong to the box-drawing run 0xF9F9-0xF9FE that the HKSCS
# edition completes; the system's iconv and Python's big5hkscs codec both
# write them, so text encoded by either of them and by this module is the
# same bytes.
CHOSEN_DUPLICATES = {
    0x2550: 0xF9F9,
    0x255E: 0xF9E9,
    0x2561: 0xF9EB,
    0x256A: 0xF9EA,
    0x256D: 0xF9FA,
    0x256E: 0xF9FB,
    0x256F: 0xF9FD,
    0x2570: 0xF9FC,
}
# The dense index: everything BIG5-HKSCS writes lies below plane 3.
BLOCK_BITS = 6
INDEX_END = 0x30000
COMPOSITION_BASES = {0x00CA, 0x00EA}
EXPECTED_REVERSE_PAIRS = 18470 - 7 - 4 - len(CHOSEN_DUPLICATES)


def reverse_pairs(pairs):
    codes_of = {}
    for code, value in pairs:
        if value == REPLACEMENT_CHARACTER or code in COMPOSED_CODES:
            continue
        codes_of.setdefault(value, []).append(code)
    problems = []
    reverse = []
    for value in sorted(codes_of):
        codes = codes_of[value]
        if len(codes) == 1:
            if value in CHOSEN_DUPLICATES:
                problems.append(f"U+{value:04X} has one code, but a choice is listed for it")
            reverse.append((value, codes[0]))
            continue
        chosen = CHOSEN_DUPLICATES.get(value)
        if chosen is None or chosen not in codes:
            listed = ", ".join(f"0x{c:04X}" for c in codes)
            problems.append(f"U+{value:04X} has codes {listed} and no listed choice among them")
            continue
        reverse.append((value, chosen))
    if len(reverse) != EXPECTED_REVERSE_PAIRS:
        problems.append(f"{len(reverse)} reverse pairs, expected {EXPECTED_REVERSE_PAIRS}")
    if any(value < 0x80 for value, _ in reverse):
        problems.append("a code point below U+0080 would be written as two bytes")
    if problems:
        sys.exit("big5hkscs reverse table check failed: " + "; ".join(problems))
    return reverse


def index_text(reverse):
    size = 1 << BLOCK_BITS
    blocks = [[0] * size]
    top = [0] * (INDEX_END >> BLOCK_BITS)
    for value, code in reverse:
        if value in COMPOSITION_BASES:
            continue
        if value >= INDEX_END:
            sys.exit(f"big5hkscs dense index: U+{value:04X} lies beyond U+{INDEX_END - 1:04X}")
        block = value >> BLOCK_BITS
        if top[block] == 0:
            top[block] = len(blocks)
            blocks.append([0] * size)
        blocks[top[block]][value & (size - 1)] = code
    bmp = [0] * 0x10000
    for value, code in reverse:
        if value < 0x10000 and value not in COMPOSITION_BASES:
            bmp[value] = code
    if len(blocks) > 0xFFFF:
        sys.exit("big5hkscs dense index: too many blocks for 16-bit block numbers")

    def rows(values, per_row):
        return "\n".join("    " + " ".join(f"0x{v:04X}," for v in values[i:i + per_row])
                         for i in range(0, len(values), per_row))

    block_rows = []
    for number, block in enumerate(blocks):
        first = [v for v, b in enumerate(top) if b == number]
        label = f"U+{first[0] << BLOCK_BITS:05X}" if number else "no code"
        block_rows.append(f"    {{  // {label}\n" + rows(block, 8).replace("\n    ", "\n        ")
                          .replace("    0x", "        0x", 1) + "\n    },")
    return (
        "// Generated by tools/gen_big5hk_reverse.py from data/big5hkscs-2008.txt.\n"
        "// Do not edit; change the data file and rebuild.\n"
        "#include \"UTF-8%BIG5-HKSCS2008/utf8_big5hk_index.h\"\n\n"
        "namespace hkiconv::utf8_big5hk {\n\n"
        f"static_assert(kIndexBlockBits == {BLOCK_BITS} && kIndexEnd == 0x{INDEX_END:05X});\n\n"
        "// Block number of each run of code points; 0 is the block without codes.\n"
        f"const std::uint16_t kIndexTop[{len(top)}] = {{\n" + rows(top, 12) + "\n};\n\n"
        "// The BIG5-HKSCS code (lead * 256 + trail) of each code point, or 0.\n"
        f"const std::uint16_t kIndexBlocks[{len(blocks)}][{size}] = {{\n" + "\n".join(block_rows) + "\n};\n\n"
        f"const unsigned int kIndexBlockCount = {len(blocks)};\n\n"
        "// The same codes for the Basic Multilingual Plane in one flat table, one\n"
        "// load a character for the forms of three bytes.\n"
        f"const std::uint16_t kIndexBmp[0x10000] = {{\n" + rows(bmp, 16) + "\n};\n\n"
        "}  // namespace hkiconv::utf8_big5hk\n"
    )


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    data_file, output = sys.argv[1], sys.argv[2]
    pairs = read_pairs(data_file)
    check(pairs)
    reverse = reverse_pairs(pairs)
    rows = []
    for i in range(0, len(reverse), 4):
        rows.append("    " + " ".join(f"{{0x{k:05X}, 0x{v:04X}}}," for k, v in reverse[i:i + 4]))
    text = (
        "// Generated by tools/gen_big5hk_reverse.py from data/big5hkscs-2008.txt.\n"
        "// Do not edit; change the data file and rebuild.\n"
        "#include \"encodings/BIG5-HKSCS2008_reverse.h\"\n"
        "#include \"encodings/encoding_common.h\"\n\n"
        "// UCS-4 to BIG5-HKSCS code (lead * 256 + trail), ascending by code point.\n"
        f"extern \"C\" ICV_EXPORT const code_pair unicode_big5hk2008_tab[{len(reverse)}] = {{\n"
        + "\n".join(rows)
        + "\n};\n\n"
        "namespace hkiconv {\n\n"
        f"const int kUnicodeBig5hk2008Pairs = {len(reverse)};\n\n"
        "}  // namespace hkiconv\n"
    )
    with open(output, "w", encoding="ascii") as f:
        f.write(text)
    if len(sys.argv) == 4:
        with open(sys.argv[3], "w", encoding="ascii") as f:
            f.write(index_text(reverse))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes big5_forms.inc: for characters that BIG5-HKSCS-2008 has no code
for, a near form made only of characters that it has (or of ASCII), so that
transliteration is useful when converting to BIG5-HKSCS.

Usage: gen_big5_forms.py DATA_FILE > translit/big5_forms.inc

The answer for a character, in this order of preference:
1. a listed form (OVERRIDES below): ligatures spelt out, quotation marks
   and signs Big5 lacks, marks and dots Big5 has in another form, and
   invisible format characters, which are written as nothing;
2. its compatibility form (NFKC): fullwidth, halfwidth, small, vertical,
   circled, squared and superscript forms, ligatures, letterlike symbols,
   Kangxi radicals and the like; each character of that form that Big5
   lacks is itself replaced by its listed form, or by its letters without
   their combining marks;
3. its letters without their combining marks (NFKD, marks removed): Latin,
   Greek and Cyrillic letters with diacritics that Big5 lacks.
A character gets no answer when none of these is made only of characters
Big5 has, when the answer would be longer than the engine takes (11 code
points), or when it would be nothing but spaces for a character that is no
space. Characters that the plug-in's other rules already answer (fullwidth
ASCII, the spellings of punctuation and spaces, compatibility ideographs)
are left to those rules.

The table depends on the Unicode version of Python's unicodedata, named in
the output; rerun it by hand when the data file or that version changes:

    python3 translit/gen_big5_forms.py data/big5hkscs-2008.txt > translit/big5_forms.inc
"""
import os
import re
import sys
import unicodedata

MAX_ANSWER = 11  # ICV_TRANSLIT_MAX_CHARS

OVERRIDES = {
    0x00A9: "(C)", 0x00AE: "(R)",
    0x00AB: "<<", 0x00BB: ">>", 0x2039: "<", 0x203A: ">",
    0x00C6: "AE", 0x00E6: "ae", 0x0152: "OE", 0x0153: "oe", 0x00DF: "ss",
    0x00D8: "O", 0x00F8: "o", 0x0110: "D", 0x0111: "d", 0x00D0: "D", 0x00F0: "d",
    0x0141: "L", 0x0142: "l", 0x00DE: "TH", 0x00FE: "th", 0x0131: "i",
    0x2044: "/", 0x2215: "/", 0x2017: "_", 0x2016: "\u2225",
    0x2027: "\u00B7", 0x2219: "\u00B7", 0x30FB: "\u00B7", 0xFF65: "\u00B7",
    # the voiced sound marks, combining and halfwidth, as the spacing marks
    0x3099: "\u309B", 0x309A: "\u309C", 0xFF9E: "\u309B", 0xFF9F: "\u309C",
    # invisible: soft hyphen, zero-width space and joiners, word joiner, BOM
    0x00AD: "", 0x200B: "", 0x200C: "", 0x200D: "", 0x2060: "", 0xFEFF: "",
}

RANGES = [(0x00A0, 0xD7FF), (0xE000, 0xFFFD), (0x10000, 0x1FFFF)]


def big5_code_points(path):
    points = set(range(0x80))
    with open(path, encoding="ascii") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            _, value = line.split()
            value = int(value, 16)
            if value != 0xFFFD:
                points.add(value)
    return points


def answered_elsewhere():
    """Code points that the plug-in's other rules answer."""
    here = os.path.dirname(os.path.abspath(__file__))
    taken = set(range(0xFF01, 0xFF5F))
    with open(os.path.join(here, "cjkv_translit.cpp"), encoding="utf-8") as f:
        for m in re.finditer(r"^\s*\{(0x[0-9A-Fa-f]+), \d+, \{", f.read(), re.M):
            taken.add(int(m.group(1), 16))
    with open(os.path.join(here, "compat_ideographs.inc"), encoding="ascii") as f:
        for m in re.finditer(r"\{(0x[0-9A-Fa-f]+),", f.read()):
            taken.add(int(m.group(1), 16))
    return taken


def without_marks(text):
    return "".join(c for c in unicodedata.normalize("NFKD", text)
                   if not unicodedata.category(c).startswith("M"))


def answer(cp, big5):
    ch = chr(cp)
    if cp in OVERRIDES:
        return OVERRIDES[cp]

    def fix(c):
        if ord(c) in big5:
            return c
        if ord(c) in OVERRIDES:
            return OVERRIDES[ord(c)]
        bare = without_marks(c)
        if bare and all(ord(x) in big5 for x in bare):
            return bare
        return None

    candidates = []
    nfkc = unicodedata.normalize("NFKC", ch)
    if nfkc != ch:
        parts = [fix(c) for c in nfkc]
        if all(p is not None for p in parts):
            candidates.append("".join(parts))
    bare = without_marks(ch)
    if bare != ch and bare and all(ord(x) in big5 for x in bare):
        candidates.append(bare)
    for text in candidates:
        if not text or len(text) > MAX_ANSWER:
            continue
        if text.strip() == "" and unicodedata.category(ch) != "Zs":
            continue
        if any(unicodedata.category(c) in ("Cc", "Cf") for c in text):
            continue
        return text
    return None


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    big5 = big5_code_points(sys.argv[1])
    taken = answered_elsewhere()
    rows = []
    pool = []
    for first, last in RANGES:
        for cp in range(first, last + 1):
            if cp in big5 or cp in taken:
                continue
            if not unicodedata.name(chr(cp), ""):
                continue
            text = answer(cp, big5)
            if text is None:
                continue
            rows.append((cp, len(pool), len(text), unicodedata.name(chr(cp)).lower()))
            pool.extend(ord(c) for c in text)
    out = sys.stdout
    out.write("// Generated by translit/gen_big5_forms.py from data/big5hkscs-2008.txt and the\n"
              f"// Unicode {unicodedata.unidata_version} character data; do not edit.\n"
              f"// {len(rows)} characters without a BIG5-HKSCS code, each with a near form\n"
              "// made of characters that BIG5-HKSCS has.\n")
    out.write(f"constexpr unsigned int kBig5FormChars[{max(len(pool), 1)}] = {{\n")
    for i in range(0, len(pool), 8):
        out.write("    " + " ".join(f"0x{c:04X}," for c in pool[i:i + 8]) + "\n")
    if not pool:
        out.write("    0,\n")
    out.write("};\n")
    out.write(f"constexpr Big5Form kBig5Forms[{len(rows)}] = {{\n")
    for cp, start, length, name in rows:
        out.write(f"    {{0x{cp:05X}, {start}, {length}}},  // {name}\n")
    out.write("};\n")


if __name__ == "__main__":
    main()

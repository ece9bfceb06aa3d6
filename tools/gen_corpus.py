#!/usr/bin/env python3
"""Generates the BIG5-HKSCS benchmark corpora, reproducibly (fixed seed).

Usage: gen_corpus.py DATA_FILE OUT_DIR [--size BYTES] [--only NAME]

Writes OUT_DIR/NAME.big5 for each corpus, every file about BYTES long
(default 8 MiB) and made only of characters that the data file maps, so
every converter under comparison converts all of it without error:

  cjk      common ideographs only (the Big5 frequently-used zone), with a
           skewed, text-like frequency of characters
  real     Traditional Chinese prose: the same ideographs in sentences with
           full-width punctuation and quotes, ASCII digits in dates and
           figures, and line breaks between paragraphs
  mixed    about 15% of the bytes ASCII words, the rest double-byte
           characters: common and less common ideographs, HKSCS characters
           (plane 2 among them) and punctuation, each pool drawn with a
           skewed, text-like frequency
  ascii    markup and source-like text with about 10% of the bytes Chinese
  pure     ASCII only (markup, code and English-like prose)

Nothing generated is committed; scripts/bench writes the corpora into the
build tree.
"""
import argparse
import itertools
import os
import random
import sys

SEED = 20081231
NAMES = ("cjk", "real", "mixed", "ascii", "pure")
COMPOSED = {0x8862, 0x8864, 0x88A3, 0x88A5}


def read_mapping(path):
    mapping = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            code, value = line.split()
            mapping[int(code, 16)] = int(value, 16)
    return mapping


class Pools:
    def __init__(self, mapping, rng):
        def codes(lo, hi):
            return [c for c in sorted(mapping) if lo <= c <= hi and c not in COMPOSED]

        self.common = codes(0xA440, 0xC67E)
        # Text uses a few thousand characters very unevenly: a Zipf-like
        # weight over a fixed random order of the common ideographs.
        rng.shuffle(self.common)
        self.common_cum = list(itertools.accumulate(1.0 / (i + 10) for i in range(len(self.common))))
        self.rare = codes(0xC940, 0xF9D5)
        self.hkscs = codes(0x8740, 0xA0FE) + codes(0xC6A1, 0xC8FE) + codes(0xFA40, 0xFEFE)
        # The less common ideographs and the HKSCS characters are drawn with
        # the same kind of skew, each pool in an order of its own.
        rng.shuffle(self.rare)
        rng.shuffle(self.hkscs)
        self.rare_cum = list(itertools.accumulate(1.0 / (i + 10) for i in range(len(self.rare))))
        self.hkscs_cum = list(itertools.accumulate(1.0 / (i + 10) for i in range(len(self.hkscs))))
        by_value = {}
        for code in sorted(mapping):
            by_value.setdefault(mapping[code], code)
        self.punct = {ch: by_value[ord(ch)] for ch in "，、。；：？！「」『』（）—…"}

    def common_codes(self, rng, k):
        return rng.choices(self.common, cum_weights=self.common_cum, k=k)


PAIRS = [bytes((i >> 8, i & 0xFF)) for i in range(0x10000)]


def pair(code):
    return PAIRS[code]


def cjk(pools, rng):
    while True:
        yield b"".join(PAIRS[c] for c in pools.common_codes(rng, 64))


def sentence(pools, rng):
    parts = bytearray()
    clauses = rng.randint(1, 4)
    for i in range(clauses):
        n = rng.randint(4, 14)
        codes = pools.common_codes(rng, n)
        text = b"".join(pair(c) for c in codes)
        r = rng.random()
        if r < 0.08:
            text = pair(pools.punct["「"]) + text + pair(pools.punct["」"])
        elif r < 0.16:
            # a date or a figure in ASCII digits
            year = str(rng.randint(1950, 2030)).encode()
            text += year + pair(pools.common_codes(rng, 1)[0])
        elif r < 0.20:
            text += str(rng.randint(1, 9999)).encode() + b"%"
        parts += text
        if i + 1 < clauses:
            parts += pair(pools.punct[rng.choice("，，，、；：")])
    parts += pair(pools.punct[rng.choice("。。。。？！")])
    return bytes(parts)


def real(pools, rng):
    while True:
        yield b"".join(sentence(pools, rng) for _ in range(rng.randint(2, 8))) + b"\n"


WORDS = ("the", "data", "file", "Hong", "Kong", "HKSCS", "Big5", "code", "table", "page",
         "2008", "MTR", "Kowloon", "Central", "version", "test", "font", "unicode", "ISO",
         "server", "email", "http", "www", "OK", "iPhone", "Wi-Fi", "USB", "PDF", "app")


def mixed(pools, rng):
    punct = list(pools.punct.values())
    while True:
        r = rng.random()
        if r < 0.055:
            yield b" " + rng.choice(WORDS).encode() + b" "
        elif r < 0.060:
            yield b"\n"
        elif r < 0.62:
            yield pair(pools.common_codes(rng, 1)[0])
        elif r < 0.74:
            yield pair(rng.choices(pools.rare, cum_weights=pools.rare_cum)[0])
        elif r < 0.92:
            yield pair(rng.choices(pools.hkscs, cum_weights=pools.hkscs_cum)[0])
        else:
            yield pair(rng.choice(punct))


TAGS = ("div", "span", "p", "a", "li", "td", "h2", "section")
CODE = (b"    if (count > limit) {\n        return -1;\n    }\n",
        b"for (int i = 0; i < n; ++i) total += values[i];\n",
        b"const char *name = argv[1];\n",
        b"# settings for the build\nCFLAGS = -O2 -Wall\n",
        b"x = compute(alpha, beta, 42)  # keep the old value\n")
PROSE = (b"The quick brown fox jumps over the lazy dog. ",
         b"Lorem ipsum dolor sit amet, consectetur adipiscing elit. ",
         b"See the table below for the figures of 2024 and 2025. ",
         b"Contact us at info@example.org for details. ")


def markup_line(rng):
    tag = rng.choice(TAGS)
    r = rng.random()
    if r < 0.4:
        return (f'<{tag} class="item-{rng.randint(1, 999)}" id="n{rng.randint(1, 99999)}">'.encode()
                + rng.choice(PROSE) + f"</{tag}>\n".encode())
    if r < 0.75:
        return rng.choice(CODE)
    return f'  <a href="/page/{rng.randint(1, 9999)}.html">'.encode() + rng.choice(PROSE) + b"</a>\n"


def ascii_heavy(pools, rng):
    total = 0
    chinese = 0
    while True:
        if chinese < 0.10 * total:
            text = b"".join(pair(c) for c in pools.common_codes(rng, rng.randint(3, 20)))
            tag = rng.choice(TAGS)
            line = f"<{tag}>".encode() + text + f"</{tag}>\n".encode()
            chinese += len(text)
        else:
            line = markup_line(rng)
        total += len(line)
        yield line


def pure(pools, rng):
    while True:
        yield markup_line(rng)


def collect(pieces, size):
    """Joins whole pieces (each ends on a character boundary) up to size."""
    out = []
    total = 0
    for piece in pieces:
        if total + len(piece) > size:
            break
        out.append(piece)
        total += len(piece)
    return b"".join(out)


GENERATORS = {"cjk": cjk, "real": real, "mixed": mixed, "ascii": ascii_heavy, "pure": pure}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("data_file")
    parser.add_argument("out_dir")
    parser.add_argument("--size", type=int, default=8 << 20)
    parser.add_argument("--only", choices=NAMES)
    args = parser.parse_args()
    mapping = read_mapping(args.data_file)
    os.makedirs(args.out_dir, exist_ok=True)
    for name in NAMES:
        if args.only and name != args.only:
            continue
        # Each corpus has a seed of its own, so one does not change when
        # another is edited.
        rng = random.Random(f"{SEED}-{name}")
        pools = Pools(mapping, rng)
        data = collect(GENERATORS[name](pools, rng), args.size)
        path = os.path.join(args.out_dir, f"{name}.big5")
        with open(path, "wb") as f:
            f.write(data)
        print(f"{path}: {len(data)} bytes", file=sys.stderr)


if __name__ == "__main__":
    main()

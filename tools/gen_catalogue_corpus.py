#!/usr/bin/env python3
"""Rebuilds bench/corpus/catalogues.big5, the benchmark's real-text corpus,
from the Traditional Chinese message catalogues that Debian packages install
(/usr/share/locale/{zh_TW,zh_HK}/LC_MESSAGES/*.mo).

Usage: gen_catalogue_corpus.py OUT_DIR [--max-bytes N] [--locale-dir DIR]

Every translation (msgstr, each plural form on its own) of every catalogue
of the two locales is taken once, in a fixed order (locale, catalogue file
name, catalogue order); translations that are no more than a copy of the
English original are left out, as are the header entries. Each is
converted from UTF-8 to BIG5-HKSCS by the system iconv(3); a translation
with anything that does not convert is dropped whole, so the corpus holds
only text that every converter under comparison converts without error.
When the result exceeds N bytes (default 384 KiB), evenly spaced
translations are kept until it fits, so that every catalogue is still
represented. The translations are joined with line breaks.

Writes OUT_DIR/catalogues.big5 and OUT_DIR/SOURCES.txt, which lists each
catalogue with its Debian package and version and the number of
translations kept from it. The corpus is committed, so that every machine
times the same bytes; the installed catalogues (and so a rebuilt corpus)
change with the packages' versions.
"""
import argparse
import ctypes
import glob
import os
import struct
import subprocess
import sys

LOCALES = ("zh_TW", "zh_HK")


def read_mo(path):
    """The (msgid, msgstr) pairs of a compiled catalogue, as bytes."""
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    order = "<" if magic == 0x950412DE else ">"
    _, count, ids_at, strs_at = struct.unpack(order + "4I", data[4:20])
    pairs = []
    for i in range(count):
        n, at = struct.unpack(order + "2I", data[ids_at + 8 * i:ids_at + 8 * i + 8])
        msgid = data[at:at + n]
        n, at = struct.unpack(order + "2I", data[strs_at + 8 * i:strs_at + 8 * i + 8])
        pairs.append((msgid, data[at:at + n]))
    return pairs


def charset(pairs):
    for msgid, msgstr in pairs:
        if msgid == b"" and b"charset=" in msgstr:
            return msgstr.split(b"charset=")[1].split(b"\n")[0].strip().decode("ascii")
    return "UTF-8"


class SystemIconv:
    """UTF-8 to BIG5-HKSCS through the C library's iconv(3)."""

    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.iconv_open.restype = ctypes.c_void_p
        self.libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        self.libc.iconv.restype = ctypes.c_size_t
        self.libc.iconv.argtypes = [ctypes.c_void_p] + [ctypes.c_void_p] * 4
        self.cd = self.libc.iconv_open(b"BIG5-HKSCS", b"UTF-8")
        if self.cd == ctypes.c_void_p(-1).value:
            sys.exit("the system iconv has no BIG5-HKSCS")

    def convert(self, text):
        """The BIG5-HKSCS bytes of text, or None when any of it does not
        convert."""
        raw = text.encode("utf-8")
        inbuf = ctypes.create_string_buffer(raw, len(raw))
        outbuf = ctypes.create_string_buffer(2 * len(raw) + 16)
        inptr = ctypes.c_void_p(ctypes.addressof(inbuf))
        inleft = ctypes.c_size_t(len(raw))
        outptr = ctypes.c_void_p(ctypes.addressof(outbuf))
        outleft = ctypes.c_size_t(len(outbuf))
        failed = self.libc.iconv(self.cd, ctypes.byref(inptr), ctypes.byref(inleft),
                                 ctypes.byref(outptr), ctypes.byref(outleft)) == ctypes.c_size_t(-1).value
        # The converter holds back a letter that may combine with a mark
        # that follows: the flush writes it, and leaves the state clean for
        # the next translation.
        failed = failed or self.libc.iconv(self.cd, None, None, ctypes.byref(outptr),
                                           ctypes.byref(outleft)) == ctypes.c_size_t(-1).value
        if failed:
            self.libc.iconv(self.cd, None, None, None, None)
            return None
        return outbuf.raw[:len(outbuf) - outleft.value]


def owner(path):
    """'package version' of the Debian package that installed path."""
    try:
        found = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True, check=True)
        package = found.stdout.split(":")[0].strip()
        version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                                 capture_output=True, text=True, check=True).stdout
        return f"{package} {version}"
    except (OSError, subprocess.CalledProcessError):
        return "(no package)"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("out_dir")
    parser.add_argument("--max-bytes", type=int, default=384 << 10)
    parser.add_argument("--locale-dir", default="/usr/share/locale")
    args = parser.parse_args()

    system = SystemIconv()
    seen = set()
    kept = []  # (catalogue index, bytes)
    catalogues = []  # (path, translations converted, dropped)
    for locale in LOCALES:
        for path in sorted(glob.glob(os.path.join(args.locale_dir, locale, "LC_MESSAGES", "*.mo"))):
            pairs = read_mo(path)
            encoding = charset(pairs)
            converted = dropped = 0
            for msgid, msgstr in pairs:
                if msgid == b"":
                    continue
                originals = set(msgid.split(b"\0"))
                for form in msgstr.split(b"\0"):
                    if not form or form in originals:
                        continue
                    text = form.decode(encoding)
                    if text in seen:
                        continue
                    seen.add(text)
                    big5 = system.convert(text)
                    if big5 is None:
                        dropped += 1
                        continue
                    converted += 1
                    kept.append((len(catalogues), big5))
            catalogues.append((path, converted, dropped))
    if not kept:
        sys.exit(f"no zh_TW or zh_HK catalogues under {args.locale_dir}")

    total = sum(len(b) + 1 for _, b in kept)
    if total > args.max_bytes:
        # Evenly spaced: the i-th of m kept is the floor(i * n / m)-th of n.
        m = len(kept)
        while m > 1 and sum(len(kept[i * len(kept) // m][1]) + 1 for i in range(m)) > args.max_bytes:
            m = m * 95 // 100
        kept = [kept[i * len(kept) // m] for i in range(m)]
    data = b"\n".join(b for _, b in kept) + b"\n"

    os.makedirs(args.out_dir, exist_ok=True)
    with open(os.path.join(args.out_dir, "catalogues.big5"), "wb") as f:
        f.write(data)
    per_catalogue = [0] * len(catalogues)
    for index, _ in kept:
        per_catalogue[index] += 1
    ascii_share = sum(1 for b in data if b < 0x80) / len(data)
    with open(os.path.join(args.out_dir, "SOURCES.txt"), "w", encoding="utf-8") as f:
        f.write("# Written by tools/gen_catalogue_corpus.py: the catalogues that\n"
                "# catalogues.big5 was built from, the package that installed each,\n"
                "# and how many of its translations the corpus holds (kept of those\n"
                "# that converted; dropped: did not convert to BIG5-HKSCS).\n")
        f.write(f"# {len(data)} bytes, {len(kept)} translations, {100 * ascii_share:.0f}% of the bytes ASCII\n")
        for (path, converted, dropped), n in zip(catalogues, per_catalogue):
            rel = os.path.relpath(path, args.locale_dir)
            f.write(f"{rel}\t{owner(path)}\tkept {n} of {converted}\tdropped {dropped}\n")
    print(f"{args.out_dir}/catalogues.big5: {len(data)} bytes, {len(kept)} translations, "
          f"{100 * ascii_share:.0f}% ASCII", file=sys.stderr)


if __name__ == "__main__":
    main()

"""Times and peak memory of the big5-hkscs-2008 codec against the
interpreter's own big5hkscs codec, on the same inputs in one run. Not a
test: run it by hand or from the benchmark report, with the environment the
codec's tests use (PYTHONPATH, HKICONV_LIBRARY, HKICONV_SOURCE_DIR):

    python3 tests/python/measure_codec.py [--large-mb 200]

Inputs: "real", the translated messages of the zh_TW and zh_HK catalogues
installed on the machine, written as BIG5-HKSCS by the interpreter's codec
(skipped when there are none); "cjk", codes of the data file that both
codecs read alike, 5% ASCII; bad bytes (0xFF); characters without a code
(U+0102). Each time is the best of three; ratios are ours / theirs, so below
1 is faster."""

import argparse
import codecs
import gettext
import glob
import os
import random
import subprocess
import sys
import tempfile
import timeit

import hkiconv  # noqa: F401  (registers the codec)

OURS = "big5-hkscs-2008"
THEIRS = "big5hkscs"
# The seven codes the 2008 table maps to U+FFFD are characters of their own
# in the interpreter's codec; the two are compared on the others.
DIFFERENT = {b"\xa1\x5a", b"\xa1\xc3", b"\xa1\xc5", b"\xa1\xfe", b"\xa2\x40", b"\xa2\xcc",
             b"\xa2\xce"}


def real_text():
    texts = []
    for path in sorted(glob.glob("/usr/share/locale/zh_[TH][WK]/LC_MESSAGES/*.mo")):
        try:
            with open(path, "rb") as f:
                catalogue = gettext.GNUTranslations(f)
        except (OSError, UnicodeError, ValueError):
            continue
        texts.extend(v for v in catalogue._catalog.values() if isinstance(v, str))
    return "\n".join(texts).encode(THEIRS, "ignore")


def cjk_text(size):
    codes = []
    path = os.path.join(os.environ["HKICONV_SOURCE_DIR"], "data", "big5hkscs-2008.txt")
    with open(path, encoding="ascii") as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            code = int(line.split()[0], 16).to_bytes(2, "big")
            if code in DIFFERENT:
                continue
            try:
                code.decode(THEIRS)
            except UnicodeDecodeError:
                continue
            codes.append(code)
    rng = random.Random(1)
    out = bytearray()
    while len(out) < size:
        out += rng.choice(codes) if rng.random() < 0.95 else rng.choice((b" ", b"\n"))
    return bytes(out)


def repeat_to(data, size):
    data = (data * (size // len(data) + 1))[:size]
    return data[:data.rfind(b"\n") + 1]


def best(action, number=1):
    return min(timeit.repeat(action, number=number, repeat=3)) / number


def row(name, ours, theirs, unit="s"):
    scale = 1e6 if unit == "us" else 1
    print("%-58s %10.4f %s %10.4f %s   %6.2f" % (name, ours * scale, unit, theirs * scale, unit,
                                                ours / theirs))


PEAK = """
import resource, sys
import hkiconv
with open(sys.argv[1], "rb") as f:
    data = f.read()
text = data.decode(sys.argv[2])
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def peak_kib(path, codec):
    done = subprocess.run([sys.executable, "-c", PEAK, path, codec], check=True,
                          stdout=subprocess.PIPE, text=True)
    return int(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--large-mb", type=int, default=200,
                        help="size of the input whose peak memory is measured")
    args = parser.parse_args()
    corpora = {"cjk": cjk_text(1 << 21)}
    real = real_text()
    if real:
        corpora["real"] = real
    print("%-58s %13s %13s %8s" % ("", OURS, THEIRS, "ratio"))
    for name, data in corpora.items():
        big = repeat_to(data, 20_000_000)
        row("decode 20 MB, %s" % name, best(lambda: big.decode(OURS)),
            best(lambda: big.decode(THEIRS)))
        text = big.decode(THEIRS)
        assert big.decode(OURS) == text
        row("encode it back, %s" % name, best(lambda: text.encode(OURS)),
            best(lambda: text.encode(THEIRS)))
        short = data[:20]
        short = short[:len(short.decode(THEIRS, "ignore").encode(THEIRS))]
        row("decode %d bytes, per call, %s" % (len(short), name),
            best(lambda: short.decode(OURS), 20000), best(lambda: short.decode(THEIRS), 20000),
            "us")
    bad = b"\xff" * 1_000_000
    for errors in ("replace", "ignore", "backslashreplace"):
        row("decode 1 MB of 0xFF, %s" % errors, best(lambda: bad.decode(OURS, errors)),
            best(lambda: bad.decode(THEIRS, errors)))
    for count in (100_000, 1_000_000):
        unmapped = "\u0102a" * count
        for errors in ("ignore", "replace", "xmlcharrefreplace"):
            row("encode %d characters without a code, %s" % (count, errors),
                best(lambda: unmapped.encode(OURS, errors)),
                best(lambda: unmapped.encode(THEIRS, errors)))
    for name, data in corpora.items():
        with tempfile.NamedTemporaryFile(suffix=".big5") as f:
            f.write(repeat_to(data, args.large_mb * 1_000_000))
            f.flush()
            size = os.path.getsize(f.name) / 1024
            ours, theirs = peak_kib(f.name, OURS), peak_kib(f.name, THEIRS)
            print("%-58s %9.2f x in %9.2f x in   %6.2f" % (
                "peak RSS decoding %d MB, %s" % (args.large_mb, name), ours / size,
                theirs / size, ours / theirs))


if __name__ == "__main__":
    main()

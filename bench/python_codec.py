#!/usr/bin/env python3
"""The hkiconv Python codec against the built-in big5hkscs codec, in one
interpreter, timed in turns; prints one JSON object.

Usage: python_codec.py --large FILE [--short N] [--budget SECONDS]
                       [--bad-max BYTES] [--memory] [--package DIR]

  short    N decodes (default 20,000) of one 20-byte string, best of five
           rounds
  large    one decode of FILE (text both codecs decode alike), best of
           three rounds
  bad      bytes 0xFF with errors="replace" and "ignore": our codec on
           sizes doubling from 1,000 until a decode takes a quarter of
           SECONDS (default 4) or BYTES (default 1,000,000) is reached, the
           built-in codec on the size ours reached and on BYTES
  memory   (with --memory) the peak resident memory that decoding FILE adds
           to a fresh interpreter, for each codec
  encode   the same for encoding: N encodes of the 10-character string, one
           encode of FILE's text, and a run of U+0102 (a character neither
           codec has a code for) with errors="replace", doubling as above;
           with --memory, the peak memory that encoding FILE's text adds

The codec is imported as the tests import it: HKICONV_LIBRARY and
HKICONV_MODULE_DIR name the build tree's library and module, and the
package is the build tree's (DIR, else <build>/python beside the library
HKICONV_LIBRARY names, where the compiled part is built), else the one
PYTHONPATH finds. "implementation" says whether the compiled part or
ctypes alone ran. Each comparison says whether the two codecs' results
are identical.
"""
import argparse
import json
import os
import subprocess
import sys
import time


def _package_dir(argv):
    """The build tree's package directory, when there is one."""
    if "--package" in argv[:-1]:
        return argv[argv.index("--package") + 1]
    library = os.environ.get("HKICONV_LIBRARY")
    if library:
        build = os.path.dirname(os.path.dirname(os.path.abspath(library)))
        candidate = os.path.join(build, "python")
        if os.path.isfile(os.path.join(candidate, "hkiconv", "__init__.py")):
            return candidate
    return None


_PACKAGE = _package_dir(sys.argv)
if _PACKAGE:
    sys.path.insert(0, _PACKAGE)
    # The memory measurements run in interpreters of their own.
    os.environ["PYTHONPATH"] = os.pathsep.join(
        p for p in (_PACKAGE, os.environ.get("PYTHONPATH")) if p)

import hkiconv  # noqa: E402

OURS = hkiconv.NAME
BUILTIN = "big5hkscs"
# 香港增補字符集 HKSCS: Big5 ideographs and ASCII.
SHORT = "香港增補字符集 HKSCS".encode(BUILTIN)


def timed(f):
    start = time.perf_counter()
    result = f()
    return time.perf_counter() - start, result


def best_in_turns(rounds, fs):
    """The best time of each of fs over rounds taken in turns, and each
    one's result."""
    best = [float("inf")] * len(fs)
    results = [None] * len(fs)
    for _ in range(rounds):
        for i, f in enumerate(fs):
            t, results[i] = timed(f)
            best[i] = min(best[i], t)
    return best, results


def short(n):
    def loop(codec):
        def run():
            decode = SHORT.decode
            for _ in range(n):
                text = decode(codec)
            return text
        return run
    (ours, builtin), (a, b) = best_in_turns(5, [loop(OURS), loop(BUILTIN)])
    return {"bytes": len(SHORT), "decodes": n, "ours_s": ours, "builtin_s": builtin,
            "identical": a == b}


def large(path):
    with open(path, "rb") as f:
        data = f.read()
    (ours, builtin), (a, b) = best_in_turns(3, [lambda: data.decode(OURS), lambda: data.decode(BUILTIN)])
    return {"bytes": len(data), "ours_s": ours, "builtin_s": builtin, "identical": a == b}


def bad(handler, budget, limit):
    size = 1000
    steps = []
    while True:
        data = b"\xff" * size
        t, ours_text = timed(lambda: data.decode(OURS, handler))
        steps.append([size, t])
        if t >= budget / 4 or size >= limit:
            break
        size = min(2 * size, limit)
    builtin_t, builtin_text = timed(lambda: data.decode(BUILTIN, handler))
    full = b"\xff" * limit
    full_t, _ = timed(lambda: full.decode(BUILTIN, handler))
    return {"handler": handler, "bytes": size, "ours_s": t, "builtin_s": builtin_t, "steps": steps,
            "identical": ours_text == builtin_text, "builtin_limit_bytes": limit,
            "builtin_limit_s": full_t}


SHORT_TEXT = SHORT.decode(BUILTIN)
UNENCODABLE = "\u0102"


def encode_short(n):
    def loop(codec):
        def run():
            encode = SHORT_TEXT.encode
            for _ in range(n):
                data = encode(codec)
            return data
        return run
    (ours, builtin), (a, b) = best_in_turns(5, [loop(OURS), loop(BUILTIN)])
    return {"chars": len(SHORT_TEXT), "encodes": n, "ours_s": ours, "builtin_s": builtin,
            "identical": a == b}


def encode_large(path):
    with open(path, "rb") as f:
        text = f.read().decode(BUILTIN)
    (ours, builtin), (a, b) = best_in_turns(3, [lambda: text.encode(OURS), lambda: text.encode(BUILTIN)])
    return {"chars": len(text), "ours_s": ours, "builtin_s": builtin, "identical": a == b}


def encode_bad(handler, budget, limit):
    size = 1000
    steps = []
    while True:
        text = UNENCODABLE * size
        t, ours_data = timed(lambda: text.encode(OURS, handler))
        steps.append([size, t])
        if t >= budget / 4 or size >= limit:
            break
        size = min(2 * size, limit)
    builtin_t, builtin_data = timed(lambda: text.encode(BUILTIN, handler))
    full = UNENCODABLE * limit
    full_t, _ = timed(lambda: full.encode(BUILTIN, handler))
    return {"handler": handler, "chars": size, "ours_s": t, "builtin_s": builtin_t, "steps": steps,
            "identical": ours_data == builtin_data, "builtin_limit_chars": limit,
            "builtin_limit_s": full_t}


ENCODE_MEMORY_CHILD = """
import sys
import hkiconv
def status(field):
    with open("/proc/self/status") as f:
        return int(next(line for line in f if line.startswith(field)).split()[1])
text = open(sys.argv[2], "rb").read().decode("big5hkscs")
text[:4 << 20].encode(sys.argv[1], "ignore")
before = status("VmRSS:")
data = text.encode(sys.argv[1])
print(status("VmHWM:") - before)
"""


# The resident memory before the decode against the high-water mark after
# it: reading the file may have set a high-water mark of its own before.
# (The same for the encode below.)
MEMORY_CHILD = """
import sys
import hkiconv
def status(field):
    with open("/proc/self/status") as f:
        return int(next(line for line in f if line.startswith(field)).split()[1])
data = open(sys.argv[2], "rb").read()
# A first decode of the file's first 4 MiB pages in each codec's code and
# tables, and sets the allocator's thresholds, which a process pays for
# once, not for each object.
data[:4 << 20].decode(sys.argv[1], "ignore")
before = status("VmRSS:")
text = data.decode(sys.argv[1])
print(status("VmHWM:") - before)
"""


def memory(path, child=MEMORY_CHILD):
    """KiB of peak resident memory that one decode of path (or with
    ENCODE_MEMORY_CHILD, one encode of its text) adds to what the
    interpreter held with the input read, per codec."""
    added = {}
    for key, codec in (("ours_kib", OURS), ("builtin_kib", BUILTIN)):
        found = subprocess.run([sys.executable, "-c", child, codec, path],
                               capture_output=True, text=True, check=True)
        added[key] = int(found.stdout.strip())
    added["bytes"] = os.path.getsize(path)
    return added


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--large", required=True)
    parser.add_argument("--short", type=int, default=20000)
    parser.add_argument("--budget", type=float, default=4.0)
    parser.add_argument("--bad-max", type=int, default=1000000)
    parser.add_argument("--memory", action="store_true")
    parser.add_argument("--package", help="the directory that holds the package to measure")
    args = parser.parse_args()
    report = {"implementation": "ctypes" if hkiconv._codec is None else "compiled",
              "short": short(args.short), "large": large(args.large),
              "bad": [bad(h, args.budget, args.bad_max) for h in ("replace", "ignore")],
              "encode": {"short": encode_short(args.short), "large": encode_large(args.large),
                         "bad": [encode_bad("replace", args.budget, args.bad_max)]}}
    if args.memory:
        report["memory"] = memory(args.large)
        report["encode"]["memory"] = memory(args.large, ENCODE_MEMORY_CHILD)
    json.dump(report, sys.stdout)
    print()


if __name__ == "__main__":
    main()

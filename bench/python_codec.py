#!/usr/bin/env python3
"""The hkiconv Python codec against the built-in big5hkscs codec, in one
interpreter, timed in turns; prints one JSON object.

Usage: python_codec.py --large FILE [--short N] [--budget SECONDS]
                       [--bad-max BYTES] [--memory]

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

The codec is imported as the tests import it: PYTHONPATH, HKICONV_LIBRARY
and HKICONV_MODULE_DIR name the build tree's package, library and module.
Each comparison says whether the two codecs' results are identical.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import hkiconv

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


# The resident memory before the decode against the high-water mark after
# it: reading the file may have set a high-water mark of its own before.
MEMORY_CHILD = """
import sys
import hkiconv
def status(field):
    with open("/proc/self/status") as f:
        return int(next(line for line in f if line.startswith(field)).split()[1])
data = open(sys.argv[2], "rb").read()
b"a".decode(sys.argv[1])
before = status("VmRSS:")
text = data.decode(sys.argv[1])
print(status("VmHWM:") - before)
"""


def memory(path):
    """KiB of peak resident memory that one decode of path adds to what the
    interpreter held with the input read, per codec."""
    added = {}
    for key, codec in (("ours_kib", OURS), ("builtin_kib", BUILTIN)):
        found = subprocess.run([sys.executable, "-c", MEMORY_CHILD, codec, path],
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
    args = parser.parse_args()
    report = {"short": short(args.short), "large": large(args.large),
              "bad": [bad(h, args.budget, args.bad_max) for h in ("replace", "ignore")]}
    if args.memory:
        report["memory"] = memory(args.large)
    json.dump(report, sys.stdout)
    print()


if __name__ == "__main__":
    main()

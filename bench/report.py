#!/usr/bin/env python3
"""Prints the benchmark table from the JSON of one hkiconv_bench run.

Usage: report.py BENCH_JSON [END_TO_END_TSV]

Per corpus: MB/s (input bytes) of ours and of the system iconv, as the
median over the run's repetitions, and their ratio; for pure ASCII also the
share of memcpy's speed, and for the 16-byte calls how much more each byte
costs than in one large call: timed in turns within one benchmark, and as
the ratio of the two benchmarks' medians. END_TO_END_TSV, when given, holds the command
comparison that scripts/bench measured (tool, seconds, peak KiB per line).
"""
import json
import statistics
import sys

TARGETS = {"cjk": 5.0, "real": 5.0, "mixed": 4.0, "ascii": 10.0}
TITLES = {
    "cjk": "CJK (common ideographs)",
    "real": "real (prose, punctuation, digits)",
    "mixed": "mixed (15% ASCII, HKSCS, plane 2)",
    "ascii": "ASCII-heavy (markup, 10% Chinese)",
    "pure": "pure ASCII",
}


def speeds(path):
    """Per benchmark: the median MB/s, the number of repetitions, and the
    median of the small calls' cost over the large call's where the
    benchmark timed both in turns."""
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    by_name, paired = {}, {}
    for r in runs:
        if r.get("run_type") == "aggregate" or "error_occurred" in r and r["error_occurred"]:
            continue
        by_name.setdefault(r["run_name"], []).append(r["bytes_per_second"] / 1e6)
        if "small_over_large" in r:
            paired.setdefault(r["run_name"], []).append(r["small_over_large"])
    return {name: statistics.median(v) for name, v in by_name.items()}, \
        {name: len(v) for name, v in by_name.items()}, \
        {name: statistics.median(v) for name, v in paired.items()}


def main():
    mbs, reps, paired = speeds(sys.argv[1])
    n = min(reps.values()) if reps else 0
    print(f"Input MB/s, median of {n} repetitions, 64 KiB output buffers, one process:")
    print()
    print("| corpus | ours MB/s | system iconv MB/s | ratio | target |")
    print("|---|---:|---:|---:|---|")
    for corpus, title in TITLES.items():
        ours = mbs.get(f"ours/{corpus}")
        system = mbs.get(f"system/{corpus}")
        if ours is None or system is None:
            continue
        target = f">= {TARGETS[corpus]:g}x" if corpus in TARGETS else ""
        print(f"| {title} | {ours:,.0f} | {system:,.0f} | {ours / system:.1f}x | {target} |")
    memcpy = mbs.get("memcpy/pure")
    if memcpy and "ours/pure" in mbs:
        print(f"| pure ASCII vs memcpy | {mbs['ours/pure']:,.0f} | memcpy {memcpy:,.0f} | "
              f"{100 * mbs['ours/pure'] / memcpy:.0f}% of memcpy | >= 70% |")
    small, large = mbs.get("ours_small16/mixed"), mbs.get("ours/mixed")
    in_turns = paired.get("ours_small16_over_large/mixed")
    if small and large:
        sys_small = mbs.get("system_small16/mixed")
        extra = f" (system iconv {sys_small:,.0f})" if sys_small else ""
        cost = f"{large / small:.2f}x the cost per byte of one large call"
        if in_turns:
            cost = (f"{in_turns:.2f}x the cost per byte of one large call, timed in turns "
                    f"({large / small:.2f}x from the two benchmarks' medians)")
        print(f"| mixed in 16-byte calls{extra} | {small:,.0f} | | {cost} | <= 2x |")
    if len(sys.argv) > 2:
        print()
        print("| command, 64 MiB mixed file | wall s | peak RSS KiB |")
        print("|---|---:|---:|")
        rows = [line.split("\t") for line in open(sys.argv[2]).read().splitlines() if line]
        for tool, secs, kib in rows:
            print(f"| {tool} | {float(secs):.3f} | {int(kib):,} |")
        if len(rows) == 2:
            (_, s0, k0), (_, s1, k1) = rows
            print(f"| ratio | {float(s1) / float(s0):.1f}x faster | {int(k0) / int(k1):.2f} of its memory |")


if __name__ == "__main__":
    main()

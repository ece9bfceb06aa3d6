#!/usr/bin/env python3
"""Prints the benchmark table from the JSON of one hkiconv_bench run.

Usage: report.py BENCH_JSON [END_TO_END_TSV]

Per corpus: MB/s (input bytes) of ours and of the system iconv, as the
median over the run's repetitions, and their ratio, as the median of the
repetitions' ratios (each repetition times the converters in turns); for
pure ASCII also the share of memcpy's speed, and for the 16-byte calls how
much more each byte costs than in one large call. END_TO_END_TSV, when
given, holds the command comparison that scripts/bench measured (tool,
seconds, peak KiB per line).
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


def repetitions(path):
    """Per corpus, the counters of each repetition of turns/CORPUS: the
    passes' MB/s by pass name."""
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    by_corpus = {}
    for r in runs:
        if r.get("run_type") == "aggregate" or r.get("error_occurred"):
            continue
        name = r["run_name"]
        if not name.startswith("turns/"):
            continue
        mbps = {k[:-len("_MBps")]: v for k, v in r.items() if k.endswith("_MBps")}
        by_corpus.setdefault(name[len("turns/"):], []).append(mbps)
    return by_corpus


def compare(reps, a, b):
    """The median MB/s of passes a and b over the repetitions, and the
    median of the repetitions' ratios a / b."""
    def median_of(f):
        return statistics.median(f(r) for r in reps)
    return median_of(lambda r: r[a]), median_of(lambda r: r[b]), median_of(lambda r: r[a] / r[b])


def main():
    by_corpus = repetitions(sys.argv[1])
    n = min((len(v) for v in by_corpus.values()), default=0)
    print(f"Input MB/s, median of {n} repetitions, each timing the converters in turns; "
          "64 KiB output buffers, one process:")
    print()
    print("| corpus | ours MB/s | system iconv MB/s | ratio | target |")
    print("|---|---:|---:|---:|---|")
    for corpus, title in TITLES.items():
        reps = by_corpus.get(corpus)
        if not reps:
            continue
        target = f">= {TARGETS[corpus]:g}x" if corpus in TARGETS else ""
        ours, system, ratio = compare(reps, "ours", "system")
        print(f"| {title} | {ours:,.0f} | {system:,.0f} | {ratio:.1f}x | {target} |")
    pure = by_corpus.get("pure")
    if pure and "memcpy" in pure[0]:
        ours, memcpy, share = compare(pure, "ours", "memcpy")
        print(f"| pure ASCII vs memcpy | {ours:,.0f} | memcpy {memcpy:,.0f} | "
              f"{100 * share:.0f}% of memcpy | >= 70% |")
    mixed = by_corpus.get("mixed")
    if mixed and "ours16" in mixed[0]:
        _, small, cost = compare(mixed, "ours", "ours16")
        sys_small = statistics.median(r["system16"] for r in mixed)
        print(f"| mixed in 16-byte calls (system iconv {sys_small:,.0f}) | {small:,.0f} | | "
              f"{cost:.2f}x the cost per byte of one large call | <= 2x |")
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

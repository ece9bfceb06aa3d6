#!/usr/bin/env python3
"""Prints the benchmark table from the JSON of one hkiconv_bench run.

Usage: report.py BENCH_JSON [WHOLE_PROCESS_JSON] [--level NAME=BENCH_JSON]...

Per corpus: MB/s (input bytes) of ours and of the system iconv, as the
median over the run's repetitions, and their ratio, as the median of the
repetitions' ratios (each repetition times the converters in turns); for
pure ASCII also the share of memcpy's speed, and for the 16-byte calls how
much more each byte costs than in one large call. WHOLE_PROCESS_JSON, when
given, is what bench/whole_process.py measured: the command, the system
iconv adapter and the Python codec against the system's own, and the
command on illegal input; each of its sections is printed as a table.
Each --level is a run of the benchmark program with HKICONV_ISA=NAME,
printed as a table of its own after the first.
"""
import argparse
import json
import statistics
import sys

TARGETS = {"cjk": 5.0, "real": 5.0, "catalogues": 5.0, "mixed": 4.0, "ascii": 10.0}
# The other direction, UTF-8 to BIG5-HKSCS, on the UTF-8 form of each corpus.
REVERSE_TARGETS = {"cjk": 6.0, "real": 6.0, "catalogues": 6.0, "mixed": 5.0}
TITLES = {
    "cjk": "CJK (common ideographs)",
    "real": "real (prose, punctuation, digits)",
    "catalogues": "real text (zh_TW/zh_HK message catalogues, 45% ASCII)",
    "mixed": "mixed (15% ASCII, HKSCS, plane 2)",
    "ascii": "ASCII-heavy (markup, 10% Chinese)",
    "pure": "pure ASCII",
}


def repetitions(path, prefix="turns/"):
    """Per corpus, the counters of each repetition of PREFIX CORPUS
    (turns/CORPUS by default): the passes' MB/s by pass name."""
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    by_corpus = {}
    for r in runs:
        if r.get("run_type") == "aggregate" or r.get("error_occurred"):
            continue
        name = r["run_name"]
        if not name.startswith(prefix):
            continue
        mbps = {k[:-len("_MBps")]: v for k, v in r.items() if k.endswith("_MBps")}
        by_corpus.setdefault(name[len(prefix):], []).append(mbps)
    return by_corpus


def compare(reps, a, b):
    """The median MB/s of passes a and b over the repetitions, and the
    median of the repetitions' ratios a / b."""
    def median_of(f):
        return statistics.median(f(r) for r in reps)
    return median_of(lambda r: r[a]), median_of(lambda r: r[b]), median_of(lambda r: r[a] / r[b])


def table(path, heading, level=None, prefix="turns/", targets=None):
    targets = TARGETS if targets is None else targets
    by_corpus = repetitions(path, prefix)
    if prefix != "turns/" and not by_corpus:
        return
    if prefix != "turns/":
        print()
    n = min((len(v) for v in by_corpus.values()), default=0)
    print(f"{heading}: input MB/s, median of {n} repetitions, each timing the converters in turns; "
          "64 KiB output buffers, one process:")
    print()
    print("| corpus | ours MB/s | system iconv MB/s | ratio | target |")
    print("|---|---:|---:|---:|---|")
    for corpus, title in TITLES.items():
        reps = by_corpus.get(corpus)
        if not reps:
            continue
        target = f">= {targets[corpus]:g}x" if corpus in targets else ""
        if level == "sse2" and prefix == "turns/":
            # The baseline's target is one for every corpus.
            target = ">= 3x"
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("bench_json")
    parser.add_argument("whole_process_json", nargs="?")
    parser.add_argument("--level", action="append", default=[], metavar="NAME=BENCH_JSON",
                        help="a run of the benchmark program with HKICONV_ISA=NAME")
    args = parser.parse_args()
    table(args.bench_json, "The module against the system iconv(3), at the level it picks on this processor")
    table(args.bench_json, "UTF-8 to BIG5-HKSCS (the second module against the system iconv(3) \"UTF-8\" to "
          "\"BIG5-HKSCS\", on the UTF-8 form of each corpus), at the level it picks on this processor",
          prefix="reverse/", targets=REVERSE_TARGETS)
    for level in args.level:
        name, _, path = level.partition("=")
        print()
        table(path, f"The same with HKICONV_ISA={name}", name)
        table(path, f"UTF-8 to BIG5-HKSCS with HKICONV_ISA={name}", name, prefix="reverse/",
              targets=REVERSE_TARGETS)
    if args.level:
        print("(A level the processor lacks gives the widest it has below it.)")
    else:
        print("Other processor levels: not measured (scripts/bench prints a table for each, forced "
              "through HKICONV_ISA, unless HKICONV_BENCH_ISA is set empty).")
    if args.whole_process_json:
        with open(args.whole_process_json) as f:
            whole = json.load(f)
        for section in (command, illegal, adapter, python_codec):
            print()
            section(whole)


def missing(whole, key):
    """Prints why a section was not measured; True when it was not."""
    part = whole.get(key)
    if part is None:
        print(f"{key}: not measured")
        return True
    if "missing" in part:
        print(f"{key}: not measured: {part['missing']}")
        return True
    return False


def mbps(nbytes, seconds):
    return nbytes / seconds / 1e6


def command(whole):
    if missing(whole, "command"):
        return
    c = whole["command"]
    rows = {r["tool"]: r for r in c["rows"]}
    print(f"The command against the system iconv command on a {c['bytes'] / (1 << 20):,.0f} MiB mixed file, "
          f"output written to a file; best of {c['runs']} runs in turns"
          f"{'' if c['same_output'] else ' (THE OUTPUTS DIFFER)'}:")
    print()
    print("| command | wall s | MB/s | peak RSS KiB | vs system iconv | target |")
    print("|---|---:|---:|---:|---:|---|")
    system = rows["system iconv"]
    targets = {"hkiconv": ">= 4x (one thread)", "hkiconv -j 1": ">= 4x"}
    for r in c["rows"]:
        if r["tool"] == "system iconv":
            ratio, target = "", ""
        else:
            ratio = f"{system['seconds'] / r['seconds']:.1f}x faster"
            target = targets.get(r["tool"], ">= 10x (8 threads)")
        print(f"| {r['tool']} | {r['seconds']:.3f} | {mbps(c['bytes'], r['seconds']):,.0f} | {r['kib']:,} | "
              f"{ratio} | {target} |")
    if not c["parallel_mode"]:
        print(f"| hkiconv, {c['threads']} threads | not measured: the command has no parallel mode (-j) yet "
              "| | | | >= 10x (8 threads) |")
    elif len(c["rows"]) < 3:
        print(f"| hkiconv, {c['threads']} threads | not measured: one processor available | | | | |")
    print("Peak memory target: <= 64 MiB.")


def illegal(whole):
    if missing(whole, "illegal"):
        return
    i = whole["illegal"]
    valid = None
    if "rows" in whole.get("command", {}):
        c = whole["command"]
        ours = [r for r in c["rows"] if r["tool"].startswith("hkiconv")][0]
        valid = mbps(c["bytes"], ours["seconds"])
    print("The command on input that is all illegal bytes (0xFF): sizes doubled from 1 KiB until one run "
          f"took {i['budget'] / 3:g} s or reached {i['limit'] / (1 << 20):g} MiB; the size reached is given:")
    print()
    print("| command | input bytes | wall s | MB/s | share of the command's speed on valid mixed text |")
    print("|---|---:|---:|---:|---:|")
    for r in i["rows"]:
        speed = mbps(r["bytes"], r["seconds"])
        share = ""
        if valid and r["tool"].startswith("hkiconv"):
            share = f"{speed / valid:.2f}" if speed >= valid / 10 else f"1/{valid / speed:,.0f}"
        print(f"| {r['tool']} | {r['bytes']:,} | {r['seconds']:.3f} | {speed:,.2f} | {share} |")
    print("Target: the command's three at >= 1/4 of its speed on valid mixed text.")


def adapter(whole):
    if missing(whole, "adapter"):
        return
    a = whole["adapter"]
    how = {a["installed"]: f"{a['installed']}, as installed"}
    for state, path in a["redirect"].items():
        how[state] = f"{state}, through iconv_cycle -p"
    print("Open-convert-close cycles of a 20-byte string through iconv(3), GCONV_PATH naming the build "
          "tree's adapter, and through libhkiconv: in one process in turns with the C library's own "
          "BIG5-HKSCS, and each alone. The transliteration plug-in is "
          f"{a['installed']} at its fixed path {a['translit_path']} on this machine; the other case "
          "sends the modules' load of that path elsewhere ("
          + ", ".join(f"{state}: {path}" for state, path in a["redirect"].items()) + "):")
    print()
    print("| cycle | the plug-in | cycles | µs per cycle | vs the C library's BIG5-HKSCS | target |")
    print("|---|---|---:|---:|---:|---|")
    for direction, what in (("read", "reading BIG5-HKSCS2008"), ("write", "writing BIG5-HKSCS2008")):
        d = a[direction]
        alone = d["system_alone"]
        states = [a["installed"]] + [s for s in ("absent", "present") if s != a["installed"] and s in d]

        def row(name, state, measured, system, where, target=""):
            print(f"| {name}, {what} | {how[state]} | {measured[0]:,} | {measured[1] / 1e3:.2f} | "
                  f"{measured[1] / system[1]:.1f}x its time ({where}, {system[1] / 1e3:.2f} µs) | {target} |")

        for kind, key, system_key, where, target in (
                ("adapter", "ours", "system", "in turns", "<= 3x"),
                ("adapter alone", "alone", None, "both alone", "<= 3x"),
                ("libhkiconv", "host", "host_system", "in turns", "")):
            for state in states:
                part = d[state]
                if key not in part:
                    continue
                name = kind if state == a["installed"] else f"{kind} with the plug-in {state}"
                row(name, state, part[key], part[system_key] if system_key else alone, where, target)
        turns = d[a["installed"]]["system"]
        print(f"| C library, BIG5-HKSCS | | {turns[0]:,} | {turns[1] / 1e3:.2f} | in turns with the adapter | |")
        print(f"| C library, BIG5-HKSCS, without GCONV_PATH | | {alone[0]:,} | {alone[1] / 1e3:.2f} | alone | |")
    print("In turns, the C library unloads and loads again the object of each converter that the other's "
          "release ages; the adapter's object stays loaded, and so do the modules and the plug-in it holds.")


def python_codec(whole):
    if missing(whole, "python"):
        return
    p = whole["python"]
    s, big = p["short"], p["large"]

    def same(part):
        return "" if part["identical"] else " (RESULTS DIFFER)"

    print("The Python codec (big5-hkscs-2008) against the built-in big5hkscs codec, one interpreter, "
          "in turns, best of the rounds:")
    print()
    print("| decode | ours s | built-in s | ours / built-in time | target |")
    print("|---|---:|---:|---:|---|")
    print(f"| {s['decodes']:,} decodes of a {s['bytes']}-byte string{same(s)} | {s['ours_s']:.3f} | "
          f"{s['builtin_s']:.3f} | {s['ours_s'] / s['builtin_s']:.1f}x | <= 2x |")
    print(f"| {big['bytes'] / 1e6:.1f} MB of real text (the catalogues corpus){same(big)} | {big['ours_s']:.3f} | "
          f"{big['builtin_s']:.3f} | {big['ours_s'] / big['builtin_s']:.2f}x "
          f"({big['builtin_s'] / big['ours_s']:.2f}x its speed) | >= 1.5x its speed |")
    for b in p["bad"]:
        print(f"| {b['bytes']:,} bytes 0xFF, errors=\"{b['handler']}\"{same(b)} | {b['ours_s']:.3f} | "
              f"{b['builtin_s']:.4f} | {b['ours_s'] / max(b['builtin_s'], 1e-9):,.2f}x | <= 2x (on 1 MB) |")
    for b in p["bad"]:
        print(f"| built-in alone, {b['builtin_limit_bytes']:,} bytes 0xFF, errors=\"{b['handler']}\" | | "
              f"{b['builtin_limit_s']:.4f} | | |")
    for b in p["bad"]:
        # Time per error at the smallest size against the largest: equal when the
        # cost is linear in the number of errors.
        (n0, t0), (n1, t1) = b["steps"][0], b["steps"][-1]
        print(f"| ours per error, errors=\"{b['handler']}\": {n0:,} bytes against {n1:,} | "
              f"{t0 / n0 * 1e6:.3f} µs, {t1 / n1 * 1e6:.3f} µs | | {t1 / n1 / (t0 / n0):.2f}x | linear (1x) |")
    m = p.get("memory")
    if m:
        print(f"| peak memory a decode of {m['bytes'] / 1e6:.1f} MB adds, KiB | {m['ours_kib']:,} | "
              f"{m['builtin_kib']:,} | {m['ours_kib'] / max(m['builtin_kib'], 1):.1f}x | <= 1x |")
    e = p.get("encode")
    if e:
        es, el = e["short"], e["large"]
        print()
        print("| encode | ours s | built-in s | ours / built-in time | target |")
        print("|---|---:|---:|---:|---|")
        print(f"| {es['encodes']:,} encodes of a {es['chars']}-character string{same(es)} | {es['ours_s']:.3f} | "
              f"{es['builtin_s']:.3f} | {es['ours_s'] / es['builtin_s']:.1f}x | <= 2x |")
        print(f"| {el['chars'] / 1e6:.1f} M characters of real text (the catalogues corpus){same(el)} | "
              f"{el['ours_s']:.3f} | {el['builtin_s']:.3f} | {el['ours_s'] / el['builtin_s']:.2f}x "
              f"({el['builtin_s'] / el['ours_s']:.2f}x its speed) | >= 1.5x its speed |")
        for b in e["bad"]:
            print(f"| {b['chars']:,} characters without a code, errors=\"{b['handler']}\"{same(b)} | "
                  f"{b['ours_s']:.4f} | {b['builtin_s']:.4f} | {b['ours_s'] / max(b['builtin_s'], 1e-9):,.2f}x | "
                  "<= 2x |")
            (n0, t0), (n1, t1) = b["steps"][0], b["steps"][-1]
            print(f"| ours per error, errors=\"{b['handler']}\": {n0:,} characters against {n1:,} | "
                  f"{t0 / n0 * 1e6:.2f} µs, {t1 / n1 * 1e6:.2f} µs | | {t1 / n1 / (t0 / n0):.2f}x | linear (1x) |")
        em = e.get("memory")
        if em:
            print(f"| peak memory an encode of that text adds, KiB | {em['ours_kib']:,} | {em['builtin_kib']:,} | "
                  f"{em['ours_kib'] / max(em['builtin_kib'], 1):.1f}x | <= 1x |")
    print("The bad-input sizes: ours doubled from 1,000 until one call took a quarter of the budget "
          "or reached the full size; the built-in codec on the same input.")
    if "implementation" in p:
        print(f"Our codec ran through {'its compiled part' if p['implementation'] == 'compiled' else 'ctypes alone'}.")


if __name__ == "__main__":
    main()

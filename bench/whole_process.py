#!/usr/bin/env python3
"""The whole-process half of the benchmark report: the hkiconv command, the
system iconv adapter and the Python codec, each against what the system
already has, measured in one run on the build tree; writes one JSON file
for report.py.

Usage: whole_process.py --build DIR --work DIR --out JSON [options]

  command    the command against the system iconv command on a generated
             mixed file (--command-bytes), output written to a file: wall
             time and peak memory, the best of --runs runs taken in turns;
             with -j 1 and -j N (8, or the processors available when fewer)
             once the command has a -j option
  adapter    open-convert-close cycles of a 20-byte string through the
             adapter against the C library's own BIG5-HKSCS, in one process
             with GCONV_PATH set, the adapter alone, and the C library's alone
             without it; the same through libhkiconv; each with the
             transliteration plug-in absent and present at its fixed path
             (the case the machine is not in through iconv_cycle -p), for
             --cycle-seconds
  python     bench/python_codec.py on the real-text corpus repeated to
             --python-bytes
  illegal    the command (one thread) on input that is all illegal bytes
             (0xFF), with -c, --substitute and --escape-illegal; from UTF-8
             on 0xFF bytes and on a character that BIG5-HKSCS lacks
             (U+20AC), also with --escape-unmapped: sizes doubling from
             1 KiB until a run takes a third of --budget seconds or
             --illegal-command-max bytes (16 MiB) are reached; the command
             on valid mixed text of the largest size; the system iconv
             command with -c on --illegal-max bytes (1 MiB) of 0xFF
"""
import argparse
import filecmp
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
TRANSLIT = "/usr/lib/iconv/cjkv_translit.so.1"
MIB = 1 << 20


def run(build, cmd, out_path, env=None):
    """Runs cmd through run_measured, reading nothing, with standard output
    into out_path (written anew) and standard error discarded: (wall
    seconds, peak resident KiB, status)."""
    found = subprocess.run([build.run_measured, out_path] + cmd, env=env, capture_output=True, text=True,
                           check=True)
    seconds, kib, status = found.stdout.split()
    return float(seconds), int(kib), int(status)


def best_in_turns(build, runs, commands):
    """The fastest of runs runs of each (name, cmd, out_path, env), taken in
    turns so that every command meets the same load."""
    best = {}
    for _ in range(runs):
        for name, cmd, out_path, env in commands:
            seconds, kib, status = run(build, cmd, out_path, env)
            if status != 0:
                sys.exit(f"{name} failed with status {status}: {' '.join(cmd)}")
            if name not in best or seconds < best[name][0]:
                best[name] = (seconds, kib)
    return best


class Build:
    def __init__(self, args):
        self.dir = os.path.abspath(args.build)
        self.cli = os.path.join(self.dir, "cli", "hkiconv")
        self.lib = os.path.join(self.dir, "lib", "libhkiconv.so.1")
        self.modules = os.path.join(self.dir, "lib", "hkiconv")
        self.gconv = os.path.join(self.modules, "gconv")
        self.cycle = os.path.join(self.dir, "bench", "iconv_cycle")
        self.run_measured = os.path.join(self.dir, "bench", "run_measured")
        self.env = dict(os.environ, HKICONV_MODULE_DIR=self.modules)

    def has_parallel_mode(self):
        """Whether the command takes -j (an unknown option is a usage error)."""
        found = subprocess.run([self.cli, "-j", "1"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env)
        return found.returncode == 0


def command(build, work, size, runs):
    big = os.path.join(work, f"command-mixed-{size}.big5")
    if not os.path.exists(big):
        # Generating text is slow in Python: at most 64 MiB are generated,
        # and a larger file is made of whole copies of them.
        subprocess.run([sys.executable, os.path.join(SOURCE, "tools", "gen_corpus.py"),
                        os.path.join(SOURCE, "data", "big5hkscs-2008.txt"), work, "--only", "mixed",
                        "--size", str(min(size, 64 * MIB))], check=True, stderr=subprocess.DEVNULL)
        base = os.path.join(work, "mixed.big5")
        with open(base, "rb") as f:
            piece = f.read()
        with open(big + ".part", "wb") as f:
            for _ in range(max(1, size // len(piece))):
                f.write(piece)
        os.replace(big + ".part", big)
        os.remove(base)
    ours_out = os.path.join(work, "command-ours.utf8")
    sys_out = os.path.join(work, "command-system.utf8")
    # The target is set for 8 threads; a machine with fewer processors
    # runs as many as it has.
    threads = min(8, len(os.sched_getaffinity(0)))
    commands = [("hkiconv", [build.cli, "-f", "BIG5-HKSCS2008", "-t", "UTF-8", big], ours_out, build.env),
                ("system iconv", ["iconv", "-f", "BIG5-HKSCS", "-t", "UTF-8", big], sys_out, None)]
    parallel = build.has_parallel_mode()
    if parallel and threads > 1:
        commands[0] = ("hkiconv -j 1", commands[0][1][:1] + ["-j", "1"] + commands[0][1][1:], ours_out, build.env)
        commands.append((f"hkiconv -j {threads}", [build.cli, "-j", str(threads), "-f", "BIG5-HKSCS2008",
                                                  "-t", "UTF-8", big], ours_out + ".j", build.env))
    best = best_in_turns(build, runs, commands)
    same = filecmp.cmp(ours_out, sys_out, shallow=False)
    if os.path.exists(ours_out + ".j"):
        same = same and filecmp.cmp(ours_out + ".j", sys_out, shallow=False)
    for path in (ours_out, sys_out, ours_out + ".j"):
        if os.path.exists(path):
            os.remove(path)
    # The command's rows first, the system's last.
    rows = [{"tool": name, "seconds": best[name][0], "kib": best[name][1]}
            for name, *_ in commands[:1] + commands[2:] + commands[1:2]]
    return {"bytes": os.path.getsize(big), "runs": runs, "threads": threads, "parallel_mode": parallel,
            "rows": rows, "same_output": same}


def cycles(build, flag, seconds, codes, env):
    """{code: (cycles, ns per cycle)} of one iconv_cycle process running codes in turns."""
    out = subprocess.run([build.cycle] + flag + [str(seconds)] + codes, env=env, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"iconv_cycle failed: {out.stderr.strip()}")
    return {line.split()[0]: (int(line.split()[1]), float(line.split()[2])) for line in out.stdout.splitlines()}


def adapter(build, seconds):
    if not os.path.isdir(build.gconv) or not os.path.exists(build.cycle):
        return {"missing": "the adapter or bench/iconv_cycle is not built"}
    env = dict(build.env, GCONV_PATH=build.gconv)
    alone_env = {k: v for k, v in build.env.items() if k != "GCONV_PATH"}
    installed = "present" if os.path.exists(TRANSLIT) else "absent"
    # The case the machine is not in: iconv_cycle -p sends the modules' load
    # of the fixed path to the plug-in built in the tree, or to a file that
    # does not exist, so nothing is installed in a system directory.
    built_plugin = os.path.join(build.modules, "cjkv_translit.so.1")
    nowhere = os.path.join(build.dir, "no-such-directory", "cjkv_translit.so.1")
    cases = {installed: []}
    other = "absent" if installed == "present" else "present"
    if other == "absent" or os.path.exists(built_plugin):
        cases[other] = ["-p", nowhere if other == "absent" else built_plugin]
    host = os.path.exists(build.lib)
    result = {"translit_path": TRANSLIT, "installed": installed,
              "redirect": {state: flag[1] for state, flag in cases.items() if flag}}
    # Reading BIG5-HKSCS into UTF-8, and writing it from UTF-8 (-w).
    for direction, flag in (("read", []), ("write", ["-w"])):
        d = {"system_alone": cycles(build, flag, seconds / 2, ["BIG5-HKSCS"], alone_env)["BIG5-HKSCS"]}
        for state, plugin in cases.items():
            # In turns with the C library's own, as a program that uses both
            # would: each one's release ages the other's object, which the
            # C library then unloads and loads again.
            turns = cycles(build, flag + plugin, seconds, ["BIG5-HKSCS2008", "BIG5-HKSCS"], env)
            part = {"ours": turns["BIG5-HKSCS2008"], "system": turns["BIG5-HKSCS"],
                    "alone": cycles(build, flag + plugin, seconds / 2, ["BIG5-HKSCS2008"], env)["BIG5-HKSCS2008"]}
            if host:
                # The host library on its own in the process: the adapter
                # would hold the modules, and with them the plug-in, for it.
                lib = cycles(build, flag + plugin, seconds, ["libhkiconv:BIG5-HKSCS2008", "BIG5-HKSCS"], env)
                part["host"] = lib["libhkiconv:BIG5-HKSCS2008"]
                part["host_system"] = lib["BIG5-HKSCS"]
            d[state] = part
        result[direction] = d
    return result


def python(build, work, size, short, budget, bad_max):
    catalogues = open(os.path.join(HERE, "corpus", "catalogues.big5"), "rb").read()
    large = os.path.join(work, "python-catalogues.big5")
    copies = -(-size // len(catalogues))
    if not os.path.exists(large) or os.path.getsize(large) != copies * len(catalogues):
        with open(large, "wb") as f:
            f.write(catalogues * copies)
    env = dict(build.env, PYTHONPATH=os.path.join(SOURCE, "python"), HKICONV_LIBRARY=build.lib,
               PYTHONDONTWRITEBYTECODE="1")
    out = subprocess.run([sys.executable, os.path.join(HERE, "python_codec.py"), "--large", large,
                          "--short", str(short), "--budget", str(budget), "--bad-max", str(bad_max),
                          "--memory"], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"python_codec.py failed: {out.stderr.strip()}")
    return json.loads(out.stdout)


def illegal(build, work, budget, limit, command_limit):
    """Each option's largest size within the budget, and its time; the
    same for the reverse direction on bad UTF-8 and on characters that
    BIG5-HKSCS lacks, and valid mixed text of the largest size for a
    comparison of like with like (a short run is mostly the start of the
    process)."""
    out_path = os.path.join(work, "illegal.out")

    def input_of(name, unit, size):
        path = os.path.join(work, f"illegal-{name}-{size}.bin")
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write((unit * (size // len(unit) + 1))[:size])
        return path

    # One thread: the same as the command's valid-text row it is compared
    # with, and UTF-8 input is never cut into pieces anyway.
    jobs = ["-j", "1"] if build.has_parallel_mode() else []
    to_utf8 = ["-f", "BIG5-HKSCS2008", "-t", "UTF-8"]
    to_big5 = ["-f", "UTF-8", "-t", "BIG5-HKSCS2008"]
    kinds = [("", "ff", b"\xff", to_utf8, ("-c", "--substitute", "--escape-illegal")),
             (", UTF-8 0xFF to BIG5-HKSCS2008", "utf8-ff", b"\xff", to_big5,
              ("-c", "--substitute", "--escape-illegal")),
             (", unmapped U+20AC to BIG5-HKSCS2008", "unmapped", "\u20ac".encode(), to_big5,
              ("-c", "--escape-illegal", "--escape-unmapped"))]
    rows = []
    for label, name, unit, codes, options in kinds:
        for option in options:
            size = 1024
            while True:
                cmd = [build.cli] + jobs + [option, "-s"] + codes + [input_of(name, unit, size)]
                seconds, kib, status = run(build, cmd, out_path, build.env)
                if status != 1:
                    sys.exit(f"hkiconv {option} on {name} input exited {status}, not 1")
                if seconds >= budget / 3 or size >= command_limit:
                    break
                size = min(2 * size, command_limit)
            rows.append({"tool": f"hkiconv {option} -s{label}", "bytes": size, "seconds": seconds, "kib": kib})
    largest = max(r["bytes"] for r in rows)
    mixed = os.path.join(work, f"command-mixed-{64 * MIB}.big5")
    if not os.path.exists(mixed):
        mixed = next((os.path.join(work, n) for n in sorted(os.listdir(work)) if n.startswith("command-mixed-")),
                     None)
    if mixed is not None and os.path.getsize(mixed) >= largest:
        valid = os.path.join(work, f"illegal-valid-{largest}.big5")
        with open(mixed, "rb") as f:
            head = f.read(largest)
        with open(valid, "wb") as f:
            f.write(head)
        best = None
        for _ in range(3):
            seconds, kib, status = run(build, [build.cli] + jobs + to_utf8 + [valid], out_path, build.env)
            if status != 0:
                sys.exit(f"hkiconv on valid mixed text exited {status}")
            if best is None or seconds < best[0]:
                best = (seconds, kib)
        rows.append({"tool": "hkiconv on valid mixed text of that size", "bytes": len(head), "seconds": best[0],
                     "kib": best[1]})
    systems = [("system iconv -c (its own BIG5-HKSCS)", ["iconv", "-c", "-f", "BIG5-HKSCS", "-t", "UTF-8"],
                None)]
    if os.path.isdir(build.gconv):
        systems.append(("system iconv -c through the adapter",
                        ["iconv", "-c", "-f", "BIG5-HKSCS2008", "-t", "UTF-8"],
                        dict(build.env, GCONV_PATH=build.gconv)))
    for name, cmd, env in systems:
        best = None
        for _ in range(3):
            seconds, kib, status = run(build, cmd + [input_of("ff", b"\xff", limit)], out_path, env)
            if status not in (0, 1):
                sys.exit(f"{name} exited {status}")
            if best is None or seconds < best[0]:
                best = (seconds, kib)
        rows.append({"tool": name, "bytes": limit, "seconds": best[0], "kib": best[1]})
    os.remove(out_path)
    return {"limit": command_limit, "budget": budget, "rows": rows}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--command-bytes", type=int, default=64 * MIB)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cycle-seconds", type=float, default=2.0)
    parser.add_argument("--python-bytes", type=int, default=20 * 1000 * 1000)
    parser.add_argument("--short", type=int, default=20000)
    parser.add_argument("--budget", type=float, default=6.0)
    parser.add_argument("--illegal-max", type=int, default=MIB)
    parser.add_argument("--illegal-command-max", type=int, default=16 * MIB)
    args = parser.parse_args()
    build = Build(args)
    os.makedirs(args.work, exist_ok=True)
    report = {}
    if not os.path.exists(build.run_measured):
        report["command"] = {"missing": f"{build.run_measured} is not built"}
    elif os.path.exists(build.cli):
        report["command"] = command(build, args.work, args.command_bytes, args.runs)
        report["illegal"] = illegal(build, args.work, args.budget, args.illegal_max, args.illegal_command_max)
    else:
        report["command"] = {"missing": f"{build.cli} is not built"}
    report["adapter"] = adapter(build, args.cycle_seconds)
    if os.path.exists(build.lib) and shutil.which("python3"):
        report["python"] = python(build, args.work, args.python_bytes, args.short, args.budget,
                                  args.illegal_max)
    with open(args.out, "w") as f:
        json.dump(report, f, indent=1)


if __name__ == "__main__":
    main()

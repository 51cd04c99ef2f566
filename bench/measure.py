#!/usr/bin/env python3
"""Times the search against find and bfs pipelines on synthetic trees (see run.sh).

Commands run alternately, round after round, each with its output thrown away; wall time comes
from the clock around each run, CPU time and peak resident memory from GNU time (getrusage of
the waited child; for a pipeline that is the whole shell's: CPU summed over its processes,
memory the largest of them). GNU time rather than this script's own wait4, because a child
forked from a Python process would report the Python process's memory as its peak.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def run_once(argv):
    with tempfile.NamedTemporaryFile(mode="r") as report:
        start = time.perf_counter()
        status = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", report.name] + argv,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        wall = time.perf_counter() - start
        if status != 0:
            sys.exit("failed: %s" % " ".join(argv))
        user, system, rss = report.read().split()[-3:]
    return wall, float(user) + float(system), int(rss)


def pipeline(tool, tree):
    return ["sh", "-c", "%s '%s' -printf '%%T@ %%p\\n' | sort -n | tail -n 10" % (tool, tree)]


def count_entries(tree):
    out = subprocess.run(["find", tree, "-printf", "x"], capture_output=True, check=True).stdout
    return len(out)


def timing(program, minimal, tree, rounds):
    commands = [
        ("mordavine -n 10", [program, "-n", "10", tree]),
        ("mordavine -r largest -n 10", [program, "-r", "largest", "-n", "10", tree]),
        ("minimal walker", [minimal, tree]),
        ("find | sort | tail", pipeline("find", tree)),
        ("bfs | sort | tail", pipeline("bfs", tree)),
    ]
    for _, argv in commands:  # warm the caches
        run_once(argv)
    results = {name: [] for name, _ in commands}
    for r in range(rounds):
        order = commands[r % len(commands):] + commands[:r % len(commands)]
        for name, argv in order:
            results[name].append(run_once(argv))
    summary = {}
    for name, runs in results.items():
        summary[name] = (statistics.median(w for w, _, _ in runs), statistics.median(c for _, c, _ in runs),
                         max(m for _, _, m in runs))
    return summary


def syscalls(program, tree):
    with tempfile.NamedTemporaryFile(mode="r") as out:
        subprocess.run(["strace", "-c", "-f", "-o", out.name, program, "-n", "10", tree],
                       stdout=subprocess.DEVNULL, check=True)
        text = out.read()
    counts = {}
    for line in text.splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[0][0].isdigit() and not line.startswith("100.00"):
            counts[fields[-1]] = int(fields[3])
    return counts


def instructions(program, tree, toggle=None):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        argv = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out]
        if toggle:
            argv.append("--toggle-collect=" + toggle)
        subprocess.run(argv + [program, "-n", "10", tree], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        with open(out) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--small", required=True, help="tree of about 100,000 entries")
    parser.add_argument("--large", required=True, help="tree of about 1,000,000 entries")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    program = os.path.join(args.build, "mordavine")
    print("program: %s" % program)
    for tool in ("bfs", "valgrind", "strace"):
        if shutil.which(tool) is None:
            sys.exit("missing %s (scripts/setup.sh installs it)" % tool)

    small, large = count_entries(args.small), count_entries(args.large)
    print("trees: %s %d entries, %s %d entries" % (args.small, small, args.large, large))

    summary = timing(program, os.path.join(args.build, "bench", "minimal_walker"), args.large, args.rounds)
    print("\ntiming on %s, %d alternating rounds (median wall, median CPU, peak RSS):" % (args.large, args.rounds))
    for name, (wall, cpu, rss) in summary.items():
        print("  %-28s wall %7.3f s  cpu %7.3f s  rss %8.1f MiB" % (name, wall, cpu, rss / 1024))
    mine = summary["mordavine -n 10"][0]
    largest = summary["mordavine -r largest -n 10"][0]
    find, bfs = summary["find | sort | tail"][0], summary["bfs | sort | tail"][0]
    print("  ratio wall mordavine/find %.3f (target <= 0.5), mordavine/bfs %.3f (target <= 0.55)"
          % (mine / find, mine / bfs))
    print("  ratio wall largest/find %.3f, largest/bfs %.3f" % (largest / find, largest / bfs))
    print("  ratio wall mordavine/minimal walker %.3f, largest/minimal walker %.3f"
          % (mine / summary["minimal walker"][0], largest / summary["minimal walker"][0]))

    rss_small = max(run_once([program, "-n", "10", args.small])[2] for _ in range(3))
    rss_large = max(run_once([program, "-n", "10", args.large])[2] for _ in range(3))
    print("\npeak RSS -n 10: %.2f MiB at %d entries, %.2f MiB at %d entries (change %+.1f%%; target < 8 MiB, within 10%%)"
          % (rss_small / 1024, small, rss_large / 1024, large, 100.0 * (rss_large - rss_small) / rss_small))

    counts = syscalls(program, args.small)
    total = sum(counts.values())
    print("\nsystem calls on %d entries (strace -c): %d in all, %.3f per entry; statx %d, getdents64 %d, "
          "openat %d, close %d" % (small, total, total / small, counts.get("statx", 0),
                                   counts.get("getdents64", 0), counts.get("openat", 0), counts.get("close", 0)))

    whole = instructions(program, args.small)
    search = instructions(program, args.small, "mordavine::collect_top_entries*")
    print("\nuser-space instructions (callgrind, %d entries, -n 10): whole run %d = %.0f per entry; "
          "inside collect_top_entries %d = %.0f per entry (target <= 300)"
          % (small, whole, whole / small, search, search / small))


if __name__ == "__main__":
    main()

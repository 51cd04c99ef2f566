#!/usr/bin/env python3
"""Times the search against a minimal walker and find/bfs pipelines (see run.sh).

Commands run alternately, round after round (each round starts one command later), each with its
output thrown away; wall time comes from the clock around each run, CPU time and peak resident
memory from GNU time (getrusage of the waited child; for a pipeline that is the whole shell's: CPU
summed over its processes, memory the largest of them). GNU time rather than this script's own
wait4, because a child forked from a Python process would report the Python process's memory as
its peak.

Every figure against the minimal walker is the median of the per-round ratios (each command's
wall time over the minimal walker's in the same round) with the smallest and largest ratio, so
that load that comes and goes between rounds shows as spread instead of moving the medians
apart. The load average is printed before and after each scenario.

Scenarios: warm-large (the large tree, caches warm), warm-small, cold-small (caches dropped before
every run; root only), sshfs (a latency-bound mount made by run.sh), counts (peak memory, system
calls, instructions).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MINIMAL = "minimal walker"


def run_once(argv, env=None, before=None):
    if before:
        before()
    with tempfile.NamedTemporaryFile(mode="r") as report:
        full_env = dict(os.environ, **(env or {}))
        start = time.perf_counter()
        status = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", report.name] + argv,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=full_env).returncode
        wall = time.perf_counter() - start
        if status != 0:
            sys.exit("failed: %s" % " ".join(argv))
        user, system, rss = report.read().split()[-3:]
    return wall, float(user) + float(system), int(rss)


def drop_caches():
    subprocess.run(["sync"], check=True)
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def pipeline(tool, tree):
    return ["sh", "-c", "%s '%s' -printf '%%T@ %%p\\n' | sort -n | tail -n 10" % (tool, tree)]


def count_entries(tree):
    out = subprocess.run(["find", tree, "-printf", "x"], capture_output=True, check=True).stdout
    return len(out)


def load():
    return "%.2f %.2f %.2f" % os.getloadavg()


def alternate(commands, rounds, before=None, warm=True):
    """commands: (name, argv, env). Returns {name: [(wall, cpu, rss), ...]}, one per round."""
    if warm:
        for _, argv, env in commands:
            run_once(argv, env)
    results = {name: [] for name, _, _ in commands}
    for r in range(rounds):
        k = r % len(commands)
        for name, argv, env in commands[k:] + commands[:k]:
            results[name].append(run_once(argv, env, before))
    return results


def report(title, results):
    print("\n%s" % title)
    base = results.get(MINIMAL)
    for name, runs in results.items():
        wall = statistics.median(w for w, _, _ in runs)
        cpu = statistics.median(c for _, c, _ in runs)
        rss = max(m for _, _, m in runs) / 1024
        line = "  %-34s wall %8.3f s  cpu %8.3f s  rss %7.1f MiB" % (name, wall, cpu, rss)
        if base and name != MINIMAL:
            ratios = [run[0] / b[0] for run, b in zip(runs, base)]
            line += "  x minimal %.3f [%.3f-%.3f]" % (statistics.median(ratios), min(ratios), max(ratios))
        print(line)


def scenario(title, commands, rounds, before=None, warm=True):
    start = load()
    results = alternate(commands, rounds, before, warm)
    report("%s, %d alternating rounds (load before %s, after %s)" % (title, rounds, start, load()), results)


def tool(program, label, args, tree, threads=None):
    env = {"MORDAVINE_THREADS": str(threads)} if threads else {}
    return (label, [program] + args + [tree], env)


def local_commands(program, minimal, tree, pipelines):
    commands = [
        tool(program, "mordavine -n 10", ["-n", "10"], tree),
        tool(program, "mordavine -n 10, THREADS=1", ["-n", "10"], tree, 1),
        tool(program, "mordavine -r largest -n 10", ["-r", "largest", "-n", "10"], tree),
        (MINIMAL, [minimal, tree], {}),
    ]
    for name in pipelines:
        commands.append(("%s | sort | tail" % name, pipeline(name, tree), {}))
    return commands


def syscalls(program, tree, threads):
    with tempfile.NamedTemporaryFile(mode="r") as out:
        subprocess.run(["strace", "-c", "-f", "-o", out.name, program, "-n", "10", tree],
                       stdout=subprocess.DEVNULL, check=True, env=dict(os.environ, MORDAVINE_THREADS=str(threads)))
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
                       stderr=subprocess.DEVNULL, check=True, env=dict(os.environ, MORDAVINE_THREADS="1"))
        with open(out) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    return int(line.split()[1])
    return 0


def counts(program, small, large):
    n_small, n_large = count_entries(small), count_entries(large)
    for threads in (1, 0):
        env = {"MORDAVINE_THREADS": str(threads)} if threads else {}
        label = "THREADS=1" if threads else "automatic"
        rss_small = max(run_once([program, "-n", "10", small], env)[2] for _ in range(3))
        rss_large = max(run_once([program, "-n", "10", large], env)[2] for _ in range(3))
        print("\npeak RSS -n 10, %s: %.2f MiB at %d entries, %.2f MiB at %d entries (change %+.1f%%)"
              % (label, rss_small / 1024, n_small, rss_large / 1024, n_large,
                 100.0 * (rss_large - rss_small) / rss_small))
    for threads in (1, 2):
        c = syscalls(program, small, threads)
        total = sum(c.values())
        print("\nsystem calls on %d entries, THREADS=%d (strace -c -f): %d in all, %.3f per entry; statx %d, "
              "getdents64 %d, openat %d, close %d, futex %d"
              % (n_small, threads, total, total / n_small, c.get("statx", 0), c.get("getdents64", 0),
                 c.get("openat", 0), c.get("close", 0), c.get("futex", 0)))
    whole = instructions(program, small)
    search = instructions(program, small, "mordavine::collect_top_entries*")
    print("\nuser-space instructions (callgrind, THREADS=1, %d entries, -n 10): whole run %d = %.0f per entry; "
          "inside collect_top_entries %d = %.0f per entry" % (n_small, whole, whole / n_small, search, search / n_small))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--small", required=True, help="tree of about 100,000 entries")
    parser.add_argument("--large", required=True, help="tree of about 1,000,000 entries")
    parser.add_argument("--sshfs", help="a latency-bound mount of a tree of about 5,000 entries")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--only", default="warm-large,warm-small,cold-small,sshfs,counts")
    args = parser.parse_args()
    only = set(args.only.split(","))
    program = os.path.join(args.build, "mordavine")
    minimal = os.path.join(args.build, "bench", "minimal_walker")
    print("program: %s, cores %d" % (program, os.cpu_count()))
    for name in ("bfs", "valgrind", "strace"):
        if shutil.which(name) is None:
            sys.exit("missing %s (scripts/setup.sh bench installs it)" % name)

    if "warm-large" in only:
        scenario("warm %s (%d entries)" % (args.large, count_entries(args.large)),
                 local_commands(program, minimal, args.large, ("find", "bfs")), args.rounds)
    if "warm-small" in only:
        scenario("warm %s (%d entries)" % (args.small, count_entries(args.small)),
                 local_commands(program, minimal, args.small, ("find", "bfs")), args.rounds)
    if "cold-small" in only:
        if os.geteuid() != 0:
            print("\ncold-small skipped: dropping caches needs root")
        else:
            scenario("cold %s, caches dropped before every run" % args.small,
                     local_commands(program, minimal, args.small, ("find",)), args.rounds, drop_caches, warm=False)
    if "sshfs" in only and args.sshfs:
        tree = args.sshfs
        commands = [
            tool(program, "mordavine -n 10", ["-n", "10"], tree),
            tool(program, "mordavine -n 10, THREADS=1", ["-n", "10"], tree, 1),
            tool(program, "mordavine -n 10, THREADS=3", ["-n", "10"], tree, 3),
            tool(program, "mordavine -n 10, THREADS=5", ["-n", "10"], tree, 5),
            (MINIMAL, [minimal, tree], {}),
            ("minimal walker, AT_STATX_DONT_SYNC", [minimal, "--dont-sync", tree], {}),
            ("find | sort | tail", pipeline("find", tree), {}),
        ]
        scenario("sshfs over loopback, no caches, %s (%d entries)" % (tree, count_entries(tree)), commands,
                 args.rounds, warm=False)
    if "counts" in only:
        counts(program, args.small, args.large)


if __name__ == "__main__":
    main()

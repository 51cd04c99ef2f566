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
every run; root only), sshfs (a latency-bound mount made by run.sh), progress (the large tree with
the progress line on a pseudo-terminal against the same run with it off), threads-local (64
threads against one on a local system tree, /usr by default: what more threads than cores cost
where queries are not round trips), counts (peak memory, system calls, instructions).

With --json FILE, each scenario run replaces its own entry in FILE (the others are kept), with its
commands, medians, ratios, rounds, date and load, so that a run of a few scenarios updates only
those; bench/chart.py draws the ratios from it.
"""
import argparse
import datetime
import json
import os
import pty
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MINIMAL = "minimal walker"
PROGRESS_OFF = "mordavine -n 10, line off"


class Streams:
    """Where a command's standard output and error go: both thrown away unless a scenario says."""
    stdout = subprocess.DEVNULL
    stderr = subprocess.DEVNULL


class Terminal(Streams):
    """Standard error on a pseudo-terminal whose other side is read all along, standard output
    to a regular file: the streams of a person who sends the results to a file and watches."""

    received = 0  # bytes the terminal has shown, to tell that the line was drawn at all

    def __enter__(self):
        self.controller, terminal = pty.openpty()
        self.stderr = terminal
        self.stdout = tempfile.TemporaryFile()
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()
        return self

    def _drain(self):
        try:
            while True:
                data = os.read(self.controller, 65536)
                if not data:
                    break
                self.received += len(data)
        except OSError:
            pass

    def __exit__(self, *_):
        os.close(self.stderr)
        self.reader.join()
        os.close(self.controller)
        self.stdout.close()


def run_once(argv, env=None, before=None, streams=Streams):
    if before:
        before()
    with tempfile.NamedTemporaryFile(mode="r") as report:
        full_env = dict(os.environ, **(env or {}))
        if streams.stdout is not subprocess.DEVNULL:
            streams.stdout.seek(0)
            streams.stdout.truncate()
        start = time.perf_counter()
        status = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", report.name] + argv,
                                stdout=streams.stdout, stderr=streams.stderr, env=full_env).returncode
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


def alternate(commands, rounds, before=None, warm=True, streams=Streams):
    """commands: (name, argv, env). Returns {name: [(wall, cpu, rss), ...]}, one per round."""
    if warm:
        for _, argv, env in commands:
            run_once(argv, env, streams=streams)
    results = {name: [] for name, _, _ in commands}
    for r in range(rounds):
        k = r % len(commands)
        for name, argv, env in commands[k:] + commands[:k]:
            results[name].append(run_once(argv, env, before, streams))
    return results


def summary(commands, results, baseline):
    """One record per command: medians, peak memory and the ratios to its baseline's runs (the
    scenario's baseline, or where baseline is a dict, the command's own, if it has one)."""
    records = []
    for name, argv, env in commands:
        own = baseline.get(name) if isinstance(baseline, dict) else baseline
        base = results.get(own)
        runs = results[name]
        record = {
            "name": name,
            "command": " ".join("%s=%s" % kv for kv in sorted(env.items())) + (" " if env else "") +
                       " ".join(argv),
            "wall_median_s": round(statistics.median(w for w, _, _ in runs), 4),
            "cpu_median_s": round(statistics.median(c for _, c, _ in runs), 4),
            "rss_max_mib": round(max(m for _, _, m in runs) / 1024, 2),
            "walls_s": [round(w, 4) for w, _, _ in runs],
        }
        if base and name != own:
            ratios = [run[0] / b[0] for run, b in zip(runs, base)]
            record.update(baseline=own, ratio_median=round(statistics.median(ratios), 4),
                          ratio_min=round(min(ratios), 4), ratio_max=round(max(ratios), 4))
        records.append(record)
    return records


def report(title, records):
    print("\n%s" % title)
    for r in records:
        line = "  %-34s wall %8.3f s  cpu %8.3f s  rss %7.1f MiB" % (
            r["name"], r["wall_median_s"], r["cpu_median_s"], r["rss_max_mib"])
        if "ratio_median" in r:
            line += "  x %s %.3f [%.3f-%.3f]" % (
                "minimal" if r["baseline"] == MINIMAL else "'%s'" % r["baseline"],
                r["ratio_median"], r["ratio_min"], r["ratio_max"])
        print(line)


# Filled by each scenario run, written by main() when --json is given.
RESULTS = {}


def scenario(key, title, commands, rounds, before=None, warm=True, baseline=MINIMAL, streams=Streams):
    start = load()
    results = alternate(commands, rounds, before, warm, streams)
    end = load()
    records = summary(commands, results, baseline)
    report("%s, %d alternating rounds (load before %s, after %s)" % (title, rounds, start, end), records)
    RESULTS[key] = {
        "title": title, "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "rounds": rounds, "cores": os.cpu_count(), "load_before": start, "load_after": end,
        "commands": records,
    }


def write_json(path):
    """Replaces the entries of the scenarios run now, keeping the others."""
    data = {"scenarios": {}}
    if os.path.exists(path):
        with open(path) as f:
            data = json.load(f)
    data["scenarios"].update(RESULTS)
    with open(path, "w") as f:
        json.dump(data, f, indent=1, sort_keys=True)
        f.write("\n")
    print("\nresults written to %s" % path)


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


def progress(program, tree, small, rounds):
    """The progress line's cost: the same walk of the large tree with the line on a
    pseudo-terminal and with it off (MORDAVINE_PROGRESS=0), standard output to a regular file in
    both, one thread and automatic; then instructions (on the small tree) and system calls."""
    off_one = "mordavine -n 10, line off, THREADS=1"
    commands = [
        tool(program, "mordavine -n 10, line on", ["-n", "10"], tree),
        (PROGRESS_OFF, [program, "-n", "10", tree], {"MORDAVINE_PROGRESS": "0"}),
        tool(program, "mordavine -n 10, line on, THREADS=1", ["-n", "10"], tree, 1),
        (off_one, [program, "-n", "10", tree], {"MORDAVINE_PROGRESS": "0", "MORDAVINE_THREADS": "1"}),
    ]
    baselines = {commands[0][0]: PROGRESS_OFF, commands[2][0]: off_one}
    with Terminal() as streams:
        scenario("progress", "progress line on a pseudo-terminal, %s (%d entries)" % (tree, count_entries(tree)),
                 commands, rounds, baseline=baselines, streams=streams)
        time.sleep(0.2)  # the reader's last bytes
        print("  the terminal received %d bytes in all (runs with the line off write none there)"
              % streams.received)
        record = RESULTS["progress"]
        record["terminal_bytes"] = streams.received
        # Load does not move these: what the line adds in instructions (the calls at each
        # directory, and any draws, on the small tree: under callgrind a run may still be too short
        # for a draw) and in system calls (strace slows the large tree's walk down, so the line is
        # drawn more often per entry than in a real run: an upper bound).
        before = streams.received
        on = instructions(program, small, streams=streams)
        time.sleep(0.2)
        drawn = streams.received - before
        off = instructions(program, small, env={"MORDAVINE_PROGRESS": "0"}, streams=streams)
        print("  instructions under callgrind, THREADS=1, %s: line on %d, off %d: on/off %.5f (the terminal got %d "
              "bytes: %s)" % (small, on, off, on / off, drawn, "drawn" if drawn else "not drawn, under a second"))
        record["instructions"] = {"tree": small, "line_on": on, "line_off": off, "terminal_bytes": drawn}
        calls = {}
        for label, env in (("line_on", {}), ("line_off", {"MORDAVINE_PROGRESS": "0"})):
            calls[label] = syscalls(program, tree, 1, env, streams)
        print("  system calls on %s, THREADS=1 (strace -c -f): line on %d (write %d, ioctl %d), off %d (write %d, "
              "ioctl %d)" % (tree, sum(calls["line_on"].values()), calls["line_on"].get("write", 0),
                             calls["line_on"].get("ioctl", 0), sum(calls["line_off"].values()),
                             calls["line_off"].get("write", 0), calls["line_off"].get("ioctl", 0)))
        record["syscalls"] = calls


def syscalls(program, tree, threads, env=None, streams=Streams):
    with tempfile.NamedTemporaryFile(mode="r") as out:
        subprocess.run(["strace", "-c", "-f", "-o", out.name, program, "-n", "10", tree],
                       stdout=streams.stdout, stderr=streams.stderr, check=True,
                       env=dict(os.environ, MORDAVINE_THREADS=str(threads), **(env or {})))
        text = out.read()
    counts = {}
    for line in text.splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[0][0].isdigit() and not line.startswith("100.00"):
            counts[fields[-1]] = int(fields[3])
    return counts


def instructions(program, tree, toggle=None, env=None, streams=Streams):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        argv = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out]
        if toggle:
            argv.append("--toggle-collect=" + toggle)
        # valgrind's own notes go to its log file, so that a terminal on standard error gets
        # only what the program writes.
        argv.append("--log-file=" + os.path.join(tmp, "valgrind.log"))
        subprocess.run(argv + [program, "-n", "10", tree], stdout=streams.stdout, stderr=streams.stderr,
                       check=True, env=dict(os.environ, MORDAVINE_THREADS="1", **(env or {})))
        with open(out) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    return int(line.split()[1])
    return 0


def counts(program, small, large):
    n_small, n_large = count_entries(small), count_entries(large)
    record = {"date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
              "load_before": load(), "entries_small": n_small, "entries_large": n_large}
    for threads in (1, 0):
        env = {"MORDAVINE_THREADS": str(threads)} if threads else {}
        label = "THREADS=1" if threads else "automatic"
        rss_small = max(run_once([program, "-n", "10", small], env)[2] for _ in range(3))
        rss_large = max(run_once([program, "-n", "10", large], env)[2] for _ in range(3))
        print("\npeak RSS -n 10, %s: %.2f MiB at %d entries, %.2f MiB at %d entries (change %+.1f%%)"
              % (label, rss_small / 1024, n_small, rss_large / 1024, n_large,
                 100.0 * (rss_large - rss_small) / rss_small))
        record["rss_mib_%s" % label] = [round(rss_small / 1024, 2), round(rss_large / 1024, 2)]
    for threads in (1, 2):
        c = syscalls(program, small, threads)
        total = sum(c.values())
        print("\nsystem calls on %d entries, THREADS=%d (strace -c -f): %d in all, %.3f per entry; statx %d, "
              "getdents64 %d, openat %d, close %d, futex %d"
              % (n_small, threads, total, total / n_small, c.get("statx", 0), c.get("getdents64", 0),
                 c.get("openat", 0), c.get("close", 0), c.get("futex", 0)))
        record["syscalls_THREADS=%d" % threads] = dict(c, total=total)
    whole = instructions(program, small)
    search = instructions(program, small, "mordavine::collect_top_entries*")
    print("\nuser-space instructions (callgrind, THREADS=1, %d entries, -n 10): whole run %d = %.0f per entry; "
          "inside collect_top_entries %d = %.0f per entry" % (n_small, whole, whole / n_small, search, search / n_small))
    record.update(instructions_whole=whole, instructions_search=search, load_after=load())
    RESULTS["counts"] = record


def in_flight(dump):
    """Requests in the daemon's handlers over a slowfs dump's span: the time-weighted mean and the
    share of the span with exactly one (the background RELEASEDIR and RELEASE left out)."""
    events = []
    with open(dump) as f:
        for line in f:
            p = line.split()
            if len(p) >= 4 and p[0] == "r" and p[3] not in ("releasedir", "release"):
                events += [(int(p[1]), 1), (int(p[2]), -1)]
    if not events:
        return 0.0, 0.0
    events.sort()
    area, one, current, last = 0, 0, 0, events[0][0]
    for t, step in events:
        area += current * (t - last)
        one += (t - last) if current == 1 else 0
        current, last = current + step, t
    span = events[-1][0] - events[0][0]
    return area / span, one / span


def slowfs(program, minimal, tool_path, backing, rounds, delays=(1000, 200)):
    """The tree through slowfs, every request answered after a fixed delay with every cache off:
    a walk bound by round trips, not by this machine's cores. Alternating rounds as elsewhere,
    and after every run the daemon's log of that run's requests, for the requests in flight. The
    deepest chain alone, against its critical path: three round trips a level (the lookup and the
    opening of a directory, then its listing), from the start."""
    mnt = os.path.abspath("bench/slowmnt")
    depth = max(int(name.split("-")[1]) for name in os.listdir(backing) if name.startswith("chain-"))
    chain = os.path.join(mnt, "chain-%d" % depth)
    for delay in delays:
        subprocess.run([tool_path, "mount", backing, mnt, str(delay)], check=True, stdout=subprocess.DEVNULL)
        try:
            dump = os.path.join(tempfile.mkdtemp(), "dump")
            subprocess.run([tool_path, "stats", mnt, dump], check=True)
            commands = [
                tool(program, "mordavine -n 10", ["-n", "10"], mnt),
                tool(program, "mordavine -n 10, THREADS=1", ["-n", "10"], mnt, 1),
                tool(program, "mordavine -n 10, THREADS=16", ["-n", "10"], mnt, 16),
                tool(program, "mordavine -n 10, THREADS=64", ["-n", "10"], mnt, 64),
                (MINIMAL, [minimal, mnt], {}),
                ("find | sort | tail", pipeline("find", mnt), {}),
                tool(program, "mordavine -n 10, chain-%d alone" % depth, ["-n", "10"], chain),
            ]
            flights = {name: [] for name, _, _ in commands}
            results = {name: [] for name, _, _ in commands}
            start = load()
            for r in range(rounds):
                k = r % len(commands)
                for name, argv, env in commands[k:] + commands[:k]:
                    results[name].append(run_once(argv, env))
                    subprocess.run([tool_path, "stats", mnt, dump], check=True)
                    flights[name].append(in_flight(dump))
            end = load()
            records = summary(commands, results, MINIMAL)
            critical = 3 * (depth + 1) * delay / 1e6
            for record in records:
                means = [m for m, _ in flights[record["name"]]]
                ones = [o for _, o in flights[record["name"]]]
                record.update(in_flight_mean_median=round(statistics.median(means), 2),
                              in_flight_mean_min=round(min(means), 2), in_flight_mean_max=round(max(means), 2),
                              one_in_flight_share_median=round(statistics.median(ones), 3))
                if "alone" in record["name"]:
                    record.update(critical_path_s=round(critical, 4),
                                  critical_path_ratio=round(record["wall_median_s"] / critical, 3))
                    record.pop("ratio_median", None)
            title = "slowfs, %d us a round trip, no caches, %s (%d entries)" % (delay, backing, count_entries(backing))
            report("%s, %d alternating rounds (load before %s, after %s)" % (title, rounds, start, end), records)
            for record in records:
                extra = "  in flight %.1f [%.1f-%.1f], exactly one %.0f%%" % (
                    record["in_flight_mean_median"], record["in_flight_mean_min"], record["in_flight_mean_max"],
                    100 * record["one_in_flight_share_median"])
                if "critical_path_s" in record:
                    extra += ", %.2f x the critical path of %.3f s" % (record["critical_path_ratio"],
                                                                      record["critical_path_s"])
                print("  %-34s%s" % (record["name"], extra))
            RESULTS["slowfs-%dus" % delay] = {
                "title": title, "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
                "rounds": rounds, "cores": os.cpu_count(), "load_before": start, "load_after": end,
                "commands": records,
            }
        finally:
            subprocess.run([tool_path, "umount", mnt], check=False)


def mpi_job(program, np, args, tree, bind=True):
    """mordavine-mpi under mpirun with np processes; mpirun binds each to a core unless told
    otherwise, which leaves a process's helper threads one core."""
    argv = ["mpirun", "--allow-run-as-root", "--oversubscribe", "-np", str(np)]
    if not bind:
        argv += ["--bind-to", "none"]
    label = "mordavine-mpi -np %d%s" % (np, "" if bind else ", --bind-to none")
    return (label, argv + [program] + args + [tree], {})


def mpi(program, mpi_program, tool_path, backing, large, rounds, delay=1000):
    """mordavine-mpi against mordavine: through slowfs (round trips, where more processes may
    keep more in flight) and on the warm large tree; mpirun's own start-up included."""
    one = "mordavine -n 10"
    if tool_path and backing:
        mnt = os.path.abspath("bench/slowmnt")
        subprocess.run([tool_path, "mount", backing, mnt, str(delay)], check=True, stdout=subprocess.DEVNULL)
        try:
            commands = [tool(program, one, ["-n", "10"], mnt)]
            commands += [mpi_job(mpi_program, np, ["-n", "10"], mnt) for np in (1, 2, 4)]
            commands.append(mpi_job(mpi_program, 1, ["-n", "10"], mnt, bind=False))
            scenario("mpi-slowfs", "mordavine-mpi through slowfs, %d us a round trip, %s (%d entries)"
                     % (delay, backing, count_entries(backing)), commands, rounds, warm=False, baseline=one)
        finally:
            subprocess.run([tool_path, "umount", mnt], check=False)
    commands = [tool(program, one, ["-n", "10"], large)]
    commands += [mpi_job(mpi_program, np, ["-n", "10"], large) for np in (1, 2)]
    scenario("mpi-warm-large", "mordavine-mpi on warm %s (%d entries)" % (large, count_entries(large)),
             commands, rounds, baseline=one)



IDLE_LINE = "mean idle share per process: "


def mean_idle_share(text):
    """The mean idle share per process that mordavine-mpi logs under mordavine::shares, or None."""
    for line in text.splitlines():
        at = line.find(IDLE_LINE)
        if at >= 0:
            return float(line[at + len(IDLE_LINE):].split()[0]) / 100
    return None


def host_round_trip(cluster_dir, cluster_script):
    """Median TCP round trip between hosts 1 and 2 of a cluster, in microseconds."""
    ip = "10.213.%s.12" % os.path.basename(cluster_dir)
    server = subprocess.Popen([cluster_script, "exec", cluster_dir, "2", "python3", "-c",
                               "import socket\ns=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                               "s.bind(('0.0.0.0',7777));s.listen(1);c,_=s.accept()\n"
                               "c.setsockopt(socket.IPPROTO_TCP,socket.TCP_NODELAY,1)\n"
                               "while True:\n d=c.recv(64)\n if not d: break\n c.sendall(d)"])
    time.sleep(0.5)
    client = ("import socket,time,statistics\nc=socket.create_connection(('%s',7777))\n"
              "c.setsockopt(socket.IPPROTO_TCP,socket.TCP_NODELAY,1)\nr=[]\n"
              "for i in range(300):\n t=time.perf_counter();c.sendall(b'x');c.recv(64);r.append(time.perf_counter()-t)\n"
              "print(statistics.median(r)*1e6)" % ip)
    out = subprocess.run([cluster_script, "exec", cluster_dir, "1", "python3", "-c", client],
                         capture_output=True, text=True, check=True).stdout
    server.wait(timeout=10)
    return float(out.strip())


def mpi_scaling(mpi_program, tool_path, trees, rounds, cluster_script, delay=1000, host_delay_us=200,
                hosts=4):
    """mordavine-mpi's work sharing where the bound is round trips: slowfs at 1 ms, one thread per
    process, -np 1 to 16 on this machine and -np 4 to 16 over `hosts` hosts (network namespaces
    of scripts/cluster.sh) host_delay_us apart, each host with a slowfs mount of its own at the
    same path. Alternating rounds; per run the mean idle share per process the job logs (start-up
    excluded). trees: (key, backing tree, process counts on one host, process counts over hosts)."""
    mnt = os.path.abspath("bench/slowmnt")
    tool_path = os.path.abspath(tool_path)
    state = tempfile.mkdtemp()
    # Open MPI's session directories of its own: a job that ends removes the top one it shares
    # with every job of the user once it finds it empty, which can race with another's start.
    sessions = tempfile.mkdtemp()
    env = {"SLOWFS_STATE": os.path.join(state, "local")}
    cluster = subprocess.run([cluster_script, "up", str(hosts), str(os.getpid()), "--delay", str(host_delay_us)],
                             capture_output=True, text=True) if cluster_script else None
    if cluster is None:
        cluster_dir = None
    elif cluster.returncode != 0:
        print("\nmpi-scaling over hosts skipped: %s" % cluster.stderr.strip())
        cluster_dir = None
    else:
        cluster_dir = cluster.stdout.strip()
    try:
        rtt = host_round_trip(cluster_dir, cluster_script) if cluster_dir and hosts >= 2 else None
        for key, backing, local_counts, host_counts in trees:
            mounted = []

            def mount(host):
                host_env = dict(os.environ, SLOWFS_STATE=os.path.join(state, "h%d" % host))
                argv = [tool_path, "mount", os.path.abspath(backing), mnt, str(delay)]
                if host:
                    argv = [cluster_script, "exec", cluster_dir, str(host)] + argv
                subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, env=host_env)
                mounted.append(host)

            def unmount(host):
                host_env = dict(os.environ, SLOWFS_STATE=os.path.join(state, "h%d" % host))
                argv = [tool_path, "umount", mnt]
                if host:
                    argv = [cluster_script, "exec", cluster_dir, str(host)] + argv
                subprocess.run(argv, check=False, env=host_env)

            def remount():
                """slowfs holds a descriptor for every node the kernel remembers, which after a
                walk of 57,000 entries passes this machine's limit of 20,000: a tree that large
                is mounted anew before each run."""
                for host in list(mounted):
                    unmount(host)
                    mounted.remove(host)
                    mount(host)

            try:
                mount(0)
                commands = []
                base = ["mpirun", "--allow-run-as-root", "-x", "MORDAVINE_THREADS=1", "-x",
                        "MORDAVINE_LOG=mordavine::shares=debug"]
                for np in local_counts:
                    commands.append(("-np %d, one host" % np, base + ["--oversubscribe", "-np", str(np),
                                                                   mpi_program, "-n", "10", mnt],
                                     {"TMPDIR": sessions}))
                if cluster_dir:
                    for host in range(1, hosts + 1):
                        mount(host)
                    with open(os.path.join(cluster_dir, "mpirun-args")) as f:
                        over = f.read().split()
                    for np in host_counts:
                        commands.append(("-np %d, %d hosts" % (np, hosts), base + over + ["-np", str(np),
                                                                                         mpi_program, "-n", "10", mnt],
                                         {"TMPDIR": sessions}))
                results = {name: [] for name, _, _ in commands}
                idle = {name: [] for name, _, _ in commands}
                large = count_entries(backing) > 20000
                outputs = {name: set() for name, _, _ in commands}
                start = load()
                with tempfile.TemporaryFile(mode="w+") as err, tempfile.TemporaryFile(mode="w+") as out:
                    streams = type("Captured", (Streams,), {"stdout": out, "stderr": err})
                    for r in range(rounds):
                        k = r % len(commands)
                        for name, argv, cmd_env in commands[k:] + commands[:k]:
                            for f in (err, out):
                                f.seek(0)
                                f.truncate()
                            if large:
                                remount()
                            try:
                                results[name].append(run_once(argv, cmd_env, streams=streams))
                            except SystemExit:
                                err.seek(0)
                                print("what it wrote to standard error:\n%s" % err.read()[-4000:])
                                raise
                            err.seek(0)
                            idle[name].append(mean_idle_share(err.read()))
                            out.seek(0)
                            outputs[name].add(out.read())
                end = load()
                one = "-np 1, one host"
                records = summary(commands, results, one if one in results else {})
                distinct = set().union(*outputs.values())
                for record in records:
                    name = record["name"]
                    walls = [w for w, _, _ in results[name]]
                    shares = [x for x in idle[name] if x is not None]
                    record["idle_share_median"] = round(statistics.median(shares), 4) if shares else None
                    if name != one and one in results:
                        ratios = [b[0] / w for w, b in zip(walls, results[one])]
                        record.update(speedup_over_np1_median=round(statistics.median(ratios), 3),
                                      speedup_min=round(min(ratios), 3), speedup_max=round(max(ratios), 3))
                    if "hosts" in name:
                        same = name.split(",")[0] + ", one host"
                        if same in results:
                            ratios = [w / b[0] for w, b in zip(walls, results[same])]
                            record.update(vs_one_host_median=round(statistics.median(ratios), 3),
                                          vs_one_host_min=round(min(ratios), 3),
                                          vs_one_host_max=round(max(ratios), 3))
                title = ("mordavine-mpi work sharing through slowfs, %d us a round trip, one thread per "
                         "process, %s (%d entries)" % (delay, backing, count_entries(backing)))
                print("\n%s, %d alternating rounds (load before %s, after %s)" % (title, rounds, start, end))
                if rtt is not None:
                    print("  %d hosts, %d us added between them: TCP round trip between two hosts %.0f us"
                          % (hosts, host_delay_us, rtt))
                print("  outputs: %s" % ("all byte-identical" if len(distinct) == 1 else
                                         "%d DIFFERENT outputs" % len(distinct)))
                for record in records:
                    line = "  %-22s wall %7.3f s [%.3f-%.3f]" % (record["name"], record["wall_median_s"],
                                                                min(record["walls_s"]), max(record["walls_s"]))
                    if "speedup_over_np1_median" in record:
                        line += "  speed-up %.2f [%.2f-%.2f]" % (record["speedup_over_np1_median"],
                                                                 record["speedup_min"], record["speedup_max"])
                    if record["idle_share_median"] is not None:
                        line += "  idle %.1f %%" % (100 * record["idle_share_median"])
                    if "vs_one_host_median" in record:
                        line += "  x one host %.3f [%.3f-%.3f]" % (record["vs_one_host_median"],
                                                                   record["vs_one_host_min"], record["vs_one_host_max"])
                    print(line)
                RESULTS["mpi-scaling-%s" % key] = {
                    "title": title, "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
                    "rounds": rounds, "cores": os.cpu_count(), "load_before": start, "load_after": end,
                    "hosts": hosts, "host_delay_us": host_delay_us, "host_round_trip_us": rtt,
                    "outputs_identical": len(distinct) == 1, "commands": records,
                }
            finally:
                for host in mounted:
                    unmount(host)
    finally:
        if cluster_dir:
            subprocess.run([cluster_script, "down", cluster_dir], check=False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--small", required=True, help="tree of about 100,000 entries")
    parser.add_argument("--large", required=True, help="tree of about 1,000,000 entries")
    parser.add_argument("--sshfs", help="a latency-bound mount of a tree of about 5,000 entries")
    parser.add_argument("--slowfs", help="the slowfs script (mounts a tree with a delay on every request)")
    parser.add_argument("--slowfs-tree", help="the tree to serve through slowfs (make-tree, 5,000 files)")
    parser.add_argument("--wide-tree", help="a wider make-tree tree of 50,000 files, for mpi-scaling")
    parser.add_argument("--cluster", help="scripts/cluster.sh, for mpi-scaling over hosts")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--local-tree", default="/usr", help="a system tree on a local file system")
    parser.add_argument("--only",
                        default="warm-large,warm-small,cold-small,sshfs,slowfs,progress,threads-local,counts,mpi")
    parser.add_argument("--json", help="file whose entries of the scenarios run are replaced")
    args = parser.parse_args()
    only = set(args.only.split(","))
    # A tree may be a link to one made elsewhere: with a trailing slash, find and bfs walk it too.
    args.small, args.large = args.small.rstrip("/") + "/", args.large.rstrip("/") + "/"
    program = os.path.join(args.build, "mordavine")
    minimal = os.path.join(args.build, "bench", "minimal_walker")
    print("program: %s, cores %d" % (program, os.cpu_count()))
    for name in ("bfs", "valgrind", "strace"):
        if shutil.which(name) is None:
            sys.exit("missing %s (scripts/setup.sh bench installs it)" % name)

    if "warm-large" in only:
        scenario("warm-large", "warm %s (%d entries)" % (args.large, count_entries(args.large)),
                 local_commands(program, minimal, args.large, ("find", "bfs")), args.rounds)
    if "warm-small" in only:
        scenario("warm-small", "warm %s (%d entries)" % (args.small, count_entries(args.small)),
                 local_commands(program, minimal, args.small, ("find", "bfs")), args.rounds)
    if "cold-small" in only:
        if os.geteuid() != 0:
            print("\ncold-small skipped: dropping caches needs root")
        else:
            scenario("cold-small", "cold %s, caches dropped before every run" % args.small,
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
        scenario("sshfs", "sshfs over loopback, no caches, %s (%d entries)" % (tree, count_entries(tree)),
                 commands, args.rounds, warm=False)
    if "slowfs" in only and args.slowfs and args.slowfs_tree:
        slowfs(program, minimal, args.slowfs, args.slowfs_tree, args.rounds)
    if "progress" in only:
        progress(program, args.large, args.small, args.rounds)
    if "threads-local" in only:
        one = "mordavine -n 10, THREADS=1"
        commands = [tool(program, one, ["-n", "10"], args.local_tree, 1),
                    tool(program, "mordavine -n 10, THREADS=64", ["-n", "10"], args.local_tree, 64),
                    tool(program, "mordavine -n 10 (automatic)", ["-n", "10"], args.local_tree)]
        scenario("threads-local", "threads on a local file system, %s (%d entries)"
                 % (args.local_tree, count_entries(args.local_tree)), commands, args.rounds, baseline=one)
    if "counts" in only:
        counts(program, args.small, args.large)
    if "mpi" in only:
        mpi(program, os.path.join(args.build, "mordavine-mpi"), args.slowfs, args.slowfs_tree,
            args.large, args.rounds)
    trees = []
    if "mpi-scaling" in only and args.slowfs and args.slowfs_tree:
        trees.append(("5k", args.slowfs_tree, (1, 2, 4, 8, 16), (4, 8, 16)))
    if "mpi-scaling-wide" in only and args.slowfs and args.wide_tree:
        trees.append(("50k", args.wide_tree, (1, 8, 16), (16,)))
    if trees:
        mpi_scaling(os.path.join(args.build, "mordavine-mpi"), args.slowfs, trees, args.rounds,
                    args.cluster)
    if args.json:
        write_json(args.json)


if __name__ == "__main__":
    main()

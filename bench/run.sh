#!/bin/sh
# The benchmark in one command: bench/run.sh [ENTRIES]
# Installs what is missing (scripts/setup.sh bench), builds the bench preset, makes the seeded
# synthetic trees bench/trees/t100k (100,000 entries), bench/trees/tENTRIES (default 1,000,000)
# and bench/trees/t5k (5,000) if they are missing, mounts t5k through sshfs over loopback with
# every cache off (bench/sshfs.sh; root only, taken down again however the run ends), then
# measures (bench/measure.py): warm large and small trees, the small one with caches dropped, the
# sshfs mount, the 5,000-file tree of make-tree through slowfs at 1 ms and 200 us a round trip
# (with the requests in flight), the progress line's cost, 64 threads on /usr, peak memory,
# system calls and instructions, mordavine-mpi against mordavine (through slowfs at 1 ms and
# on the warm large tree), and mordavine-mpi's work sharing (mpi-scaling: one thread per process
# through slowfs at 1 ms on the 5,000-file tree, -np 1 to 16 on this machine and 4 to 16 over 4
# hosts of scripts/cluster.sh 0.2 ms apart, about 5 minutes at 5 rounds; mpi-scaling-wide: the
# same on bench/trees/w50k, a wider tree of 50,000 files, -np 1, 8 and 16 here and 16 over the
# hosts, about 20 minutes). ROUNDS (default 7) sets the alternating rounds; ONLY (e.g.
# ONLY=warm-large,sshfs) picks scenarios.
# The results of the scenarios run replace theirs in docs/benchmarks.json, and bench/chart.py
# draws the ratios of all of them into docs/benchmark-ratios.svg, which the README and
# docs/benchmarks.md show.
set -eu
cd "$(dirname "$0")/.."
ENTRIES=${1:-1000000}
ROUNDS=${ROUNDS:-7}
ONLY=${ONLY:-warm-large,warm-small,cold-small,sshfs,slowfs,progress,threads-local,counts,mpi,mpi-scaling,mpi-scaling-wide}
# The benchmark's shared tools, beside the project: make-tree (seeded trees) and slowfs (a FUSE
# file system that answers every request after a fixed delay, every cache off).
TOOLS=${TOOLS:-../shared/tools}

./scripts/setup.sh bench
# The ssh server package starts a system-wide sshd on every address; the benchmark runs its own
# on 127.0.0.1 only, so that one is stopped again.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet ssh 2>/dev/null; then
    systemctl stop ssh || true
fi
cmake --preset bench >/dev/null
cmake --build --preset bench --target mordavine mordavine-mpi minimal_walker >/dev/null

mkdir -p bench/trees
[ -d bench/trees/t100k ] || python3 bench/make_tree.py bench/trees/t100k 100000
[ -d "bench/trees/t$ENTRIES" ] || python3 bench/make_tree.py "bench/trees/t$ENTRIES" "$ENTRIES"
[ -d bench/trees/t5k ] || python3 bench/make_tree.py bench/trees/t5k 5000

SSHFS_ARG=""
case "$ONLY" in
*sshfs*)
    if [ "$(id -u)" -eq 0 ]; then
        trap './bench/sshfs.sh down bench/mnt' EXIT INT TERM
        ./bench/sshfs.sh up bench/trees/t5k bench/mnt
        SSHFS_ARG="--sshfs bench/mnt"
    else
        echo "sshfs scenario skipped: it runs its own sshd, which needs root"
    fi
    ;;
esac

SLOWFS_ARG=""
case "$ONLY" in
*slowfs* | *mpi*)
    if [ "$(id -u)" -ne 0 ] || [ ! -x "$TOOLS/slowfs" ] || [ ! -e /dev/fuse ]; then
        echo "slowfs scenario skipped: it needs root, /dev/fuse and $TOOLS/slowfs"
    else
        # 5,000 files in the shape of a source tree, with chains 125, 31 and 7 deep.
        [ -d bench/trees/s5k ] || "$TOOLS/make-tree" bench/trees/s5k -n 5000 -s 1
        SLOWFS_ARG="--slowfs $TOOLS/slowfs --slowfs-tree bench/trees/s5k"
        case "$ONLY" in *mpi-scaling*) SLOWFS_ARG="$SLOWFS_ARG --cluster scripts/cluster.sh" ;; esac
        case "$ONLY" in
        *mpi-scaling-wide*)
            # Wider than the 5,000-file tree, with chains no deeper.
            [ -d bench/trees/w50k ] || "$TOOLS/make-tree" bench/trees/w50k -n 50000 -s 1 -c 125
            SLOWFS_ARG="$SLOWFS_ARG --wide-tree bench/trees/w50k"
            ;;
        esac
    fi
    ;;
esac

python3 bench/measure.py --build build/bench --rounds "$ROUNDS" --only "$ONLY" \
    --small bench/trees/t100k --large "bench/trees/t$ENTRIES" $SSHFS_ARG $SLOWFS_ARG \
    --json docs/benchmarks.json
python3 bench/chart.py docs/benchmarks.json docs/benchmark-ratios.svg

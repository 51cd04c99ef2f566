#!/bin/sh
# The benchmark in one command: bench/run.sh [ENTRIES]
# Installs what is missing (scripts/setup.sh bench), builds the bench preset, makes the seeded
# synthetic trees bench/trees/t100k (100,000 entries) and bench/trees/tENTRIES (default
# 1,000,000) if they are missing, then measures on them (see
# bench/measure.py): alternating timings against find and bfs pipelines, peak memory, system
# calls and user-space instructions per entry. ROUNDS (default 7) sets the timing rounds.
set -eu
cd "$(dirname "$0")/.."
ENTRIES=${1:-1000000}
ROUNDS=${ROUNDS:-7}

./scripts/setup.sh bench
cmake --preset bench >/dev/null
cmake --build --preset bench --target mordavine minimal_walker >/dev/null

mkdir -p bench/trees
[ -d bench/trees/t100k ] || python3 bench/make_tree.py bench/trees/t100k 100000
[ -d "bench/trees/t$ENTRIES" ] || python3 bench/make_tree.py "bench/trees/t$ENTRIES" "$ENTRIES"

python3 bench/measure.py --build build/bench --rounds "$ROUNDS" \
    --small bench/trees/t100k --large "bench/trees/t$ENTRIES"

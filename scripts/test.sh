#!/bin/sh
# Everything CI runs, in this order, stopping at the first failure: installs what is missing,
# checks the formatting and that includes point down the floors of src/, builds and runs every
# test with g++ (preset dev, with the debug checks and mordavine-mpi), builds everything with
# clang++-14 (with its thread-safety analysis) and runs all but the mpirun-bound tests, reruns
# the tests that helper threads can change (engine, search, e2e, stress) without them
# (MORDAVINE_THREADS=1), the engine and search tests, the differential test and the walk of
# mordavine-mpi's work items under ThreadSanitizer with 4 threads, builds the tool as users and
# packagers do (preset release) and checks its Debian package, and the mordavine-mpi package of
# the dev build, runs the whole suite again with AddressSanitizer and UndefinedBehaviorSanitizer,
# mordavine-mpi included (any report aborts the process that made it, which fails its test),
# and last replays the fuzz corpora and fuzzes each parser for a fixed number of inputs from a
# fixed seed. Each step's time is printed when it ends, and all of them with the total at the
# end, also when a step fails.
set -eu
cd "$(dirname "$0")/.."

started=$(date +%s)
step_name=""
step_started=$started
times=""

# m:ss, or h:mm:ss past an hour.
duration() {
    if [ "$1" -ge 3600 ]; then
        printf '%d:%02d:%02d' $(($1 / 3600)) $(($1 % 3600 / 60)) $(($1 % 60))
    else
        printf '%d:%02d' $(($1 / 60)) $(($1 % 60))
    fi
}

end_step() {
    [ -n "$step_name" ] || return 0
    now=$(date +%s)
    line=$(printf '%-8s %8s' "$step_name" "$(duration $((now - step_started)))")
    echo "-- $line"
    times="$times$line
"
    step_name=""
}

# Ends the step before (printing its time) and starts the next one.
step() {
    end_step
    step_name=$1
    step_started=$(date +%s)
    shift
    echo "== $step_name: $*"
}

summary() {
    status=$?
    end_step
    printf '\n== times (%s)\n%s' "$([ "$status" -eq 0 ] && echo passed || echo "failed, status $status")" "$times"
    printf '%-8s %8s\n' total "$(duration $(($(date +%s) - started)))"
}
trap summary EXIT

step setup "the Debian packages for building and testing"
./scripts/setup.sh build tests

step format "every C++ file as clang-format-14 lays it out, every include pointing down the floors"
./scripts/check-format.sh
./scripts/check-floors.sh

step dev "configure, build, every test (g++, the debug checks, mordavine-mpi)"
cmake --preset dev >/dev/null
cmake --build --preset dev
ctest --preset dev

step clang "configure, build, every test but the mpirun-bound ones (clang++-14)"
cmake --preset clang >/dev/null
cmake --build --preset clang
ctest --preset clang

step threads1 "the search, e2e and stress tests without helper threads (MORDAVINE_THREADS=1)"
ctest --preset single-thread

step tsan "ThreadSanitizer: the search tests, the helper threads' differential test, the MPI work walk"
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target mordavine e2e_threads_differential_test mpi_work_walk_test \
    $(ninja -C build/tsan -t targets all | sed -n 's/^\(\(engine\|search\)_[a-z_]*_test\):.*/\1/p')
MORDAVINE_THREADS=4 ctest --preset tsan

step release "the tool alone, and its Debian package; the mordavine-mpi package of dev"
cmake --preset release >/dev/null
cmake --build --preset release
# A user's build makes the tool and its man page, nothing for development.
extra=$(cmake --build --preset release --target help | grep -E '_test|fuzz_|minimal_walker|gtest' || true)
[ -z "$extra" ] || { echo "test: the release preset builds development targets:" >&2; echo "$extra" >&2; exit 1; }
./scripts/check-package.sh build/release
./scripts/check-package.sh build/dev

step debug "AddressSanitizer, UndefinedBehaviorSanitizer: configure, build, every test"
cmake --preset debug >/dev/null
cmake --build --preset debug
ctest --preset debug

step fuzz "committed inputs, then a fixed number from a fixed seed"
./scripts/fuzz-check.sh
end_step
echo "== all tests passed"

#!/bin/sh
# Everything CI runs, in this order, stopping at the first failure: installs what is missing,
# checks the formatting, builds and runs every test with g++ (preset dev, mordavine-mpi included)
# and with clang++-14, the dev suite again without helper threads (MORDAVINE_THREADS=1), the
# search tests and the differential test under ThreadSanitizer with 4 threads, builds the tool as
# users and packagers do (preset release) and checks its Debian package, and the mordavine-mpi
# package of the dev build, runs the whole suite again with AddressSanitizer and
# UndefinedBehaviorSanitizer (any report aborts the process that made it, which fails its test),
# and last replays the fuzz corpora and fuzzes each parser for a fixed number of inputs from a
# fixed seed.
set -eu
cd "$(dirname "$0")/.."

./scripts/setup.sh build tests

echo "== format"
./scripts/check-format.sh

for preset in dev clang; do
    echo "== $preset: configure, build, test"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset"
done
echo "== dev again with MORDAVINE_THREADS=1 (no helper threads)"
MORDAVINE_THREADS=1 ctest --preset dev
echo "== tsan (ThreadSanitizer): the search tests and the differential test of the helper threads"
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target mordavine e2e_threads_differential_test \
    $(ninja -C build/tsan -t targets all | sed -n 's/^\(search_[a-z_]*_test\):.*/\1/p')
MORDAVINE_THREADS=4 ctest --preset tsan

echo "== release: the tool alone, and its Debian package"
cmake --preset release >/dev/null
cmake --build --preset release
# A user's build makes the tool and its man page, nothing for development.
extra=$(cmake --build --preset release --target help | grep -E '_test|fuzz_|minimal_walker|gtest' || true)
[ -z "$extra" ] || { echo "test: the release preset builds development targets:" >&2; echo "$extra" >&2; exit 1; }
./scripts/check-package.sh build/release
echo "== dev: the packages of a build with mordavine-mpi"
./scripts/check-package.sh build/dev

echo "== debug (AddressSanitizer, UndefinedBehaviorSanitizer): configure, build, test"
cmake --preset debug >/dev/null
cmake --build --preset debug
ctest --preset debug

echo "== fuzz: committed inputs, then a fixed number from a fixed seed"
./scripts/fuzz-check.sh
echo "== all tests passed"

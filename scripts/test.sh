#!/bin/sh
# Installs what is missing, then builds and runs every test: with g++ in release mode and with
# clang++-14, the release suite again without helper threads (MORDAVINE_THREADS=1), the search
# tests and the differential test under ThreadSanitizer with 4 threads, then builds the Debian
# package from the release build and checks it, then runs the whole suite again in the debug
# build with AddressSanitizer and UndefinedBehaviorSanitizer (any report aborts the process that
# made it, which fails its test), and last fuzzes each parser for a minute from its seed corpus.
# Stops at the first failure.
set -eu
cd "$(dirname "$0")/.."

./scripts/setup.sh

for preset in release clang; do
    echo "== $preset: configure, build, test"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset"
done
echo "== release again with MORDAVINE_THREADS=1 (no helper threads)"
MORDAVINE_THREADS=1 ctest --preset release
echo "== tsan (ThreadSanitizer): the search tests and the differential test of the helper threads"
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target mordavine e2e_threads_differential_test \
    $(ninja -C build/tsan -t targets all | sed -n 's/^\(search_[a-z_]*_test\):.*/\1/p')
MORDAVINE_THREADS=4 ctest --preset tsan
echo "== release: Debian package"
./scripts/check-package.sh build/release
echo "== debug (AddressSanitizer, UndefinedBehaviorSanitizer): configure, build, test"
cmake --preset debug >/dev/null
cmake --build --preset debug
ctest --preset debug
./scripts/fuzz.sh 60
echo "== all tests passed"

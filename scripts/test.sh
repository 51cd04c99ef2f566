#!/bin/sh
# Installs what is missing, then builds and runs every test: with g++ in release mode and with
# clang++-14, then builds the Debian package from the release build and checks it, then runs the
# whole suite again in the debug build with AddressSanitizer and UndefinedBehaviorSanitizer
# (any report aborts the process that made it, which fails its test), and last fuzzes each parser
# for a minute from its seed corpus. Stops at the first failure.
set -eu
cd "$(dirname "$0")/.."

./scripts/setup.sh

for preset in release clang; do
    echo "== $preset: configure, build, test"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset"
done
echo "== release: Debian package"
./scripts/check-package.sh build/release
echo "== debug (AddressSanitizer, UndefinedBehaviorSanitizer): configure, build, test"
cmake --preset debug >/dev/null
cmake --build --preset debug
ctest --preset debug
./scripts/fuzz.sh 60
echo "== all tests passed"

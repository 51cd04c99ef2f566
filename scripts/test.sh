#!/bin/sh
# Everything CI runs, in this order, stopping at the first failure: installs what is missing,
# checks the formatting, builds and runs every test with g++ (preset dev) and with clang++-14,
# builds the tool as users and packagers do (preset release) and checks its Debian package, runs
# the whole suite again with AddressSanitizer and UndefinedBehaviorSanitizer (any report aborts
# the process that made it, which fails its test), and last replays the fuzz corpora and fuzzes
# each parser for a fixed number of inputs from a fixed seed.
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

echo "== release: the tool alone, and its Debian package"
cmake --preset release >/dev/null
cmake --build --preset release
# A user's build makes the tool and its man page, nothing for development.
extra=$(cmake --build --preset release --target help | grep -E '_test|fuzz_|minimal_walker|gtest' || true)
[ -z "$extra" ] || { echo "test: the release preset builds development targets:" >&2; echo "$extra" >&2; exit 1; }
./scripts/check-package.sh build/release

echo "== debug (AddressSanitizer, UndefinedBehaviorSanitizer): configure, build, test"
cmake --preset debug >/dev/null
cmake --build --preset debug
ctest --preset debug

echo "== fuzz: committed inputs, then a fixed number from a fixed seed"
./scripts/fuzz-check.sh
echo "== all tests passed"

#!/bin/sh
# Installs what is missing, then builds and runs every test: with g++ in release mode and with
# clang++-14, then builds the Debian package from the release build and checks it. Stops at the
# first failure.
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
echo "== all tests passed"

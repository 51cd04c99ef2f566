#!/bin/sh
# Installs what building, testing and benchmarking need, from Debian's packages.
# Idempotent: packages already present are left alone, and apt-get runs only when one is missing.
set -eu

# openmpi-bin and libopenmpi-dev serve only mordavine-mpi (MORDAVINE_MPI) and its tests.
PACKAGES="g++ clang-14 libclang-rt-14-dev cmake ninja-build pkg-config git
libre2-dev libfmt-dev libgtest-dev nlohmann-json3-dev
tzdata python3 unicode-data strace bfs valgrind hyperfine time
dpkg-dev fakeroot bash-completion man-db groff-base zsh fish
openmpi-bin libopenmpi-dev"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    echo "setup: all packages present"
    exit 0
fi

if ! command -v apt-get >/dev/null 2>&1; then
    echo "setup: this machine has no apt-get; install these packages (or your system's" >&2
    echo "equivalents) by hand, then run the build again:$missing" >&2
    exit 1
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

echo "setup: installing$missing"
export DEBIAN_FRONTEND=noninteractive
# A fresh machine has empty package lists; a second try after an update covers stale ones.
if ! $SUDO apt-get install -y --no-install-recommends $missing; then
    $SUDO apt-get update
    $SUDO apt-get install -y --no-install-recommends $missing
fi

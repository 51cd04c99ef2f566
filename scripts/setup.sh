#!/bin/sh
# Installs, from Debian's packages, what the named parts of the work need (default: build).
# Idempotent: packages already present are left alone, and apt-get runs only when one is missing.
# Usage: scripts/setup.sh [PART...]   with PART one of: build, tests, bench
set -eu

# What each part needs beyond the build; one line per purpose, so a change adds or drops a line.
packages_of() {
    case $1 in
    build)
        echo g++ cmake ninja-build pkg-config # compiler and build tools
        echo libre2-dev libfmt-dev            # the libraries the tool links
        ;;
    tests)
        echo libgtest-dev nlohmann-json3-dev           # the test programs and the JSON checks
        echo clang-14 libclang-rt-14-dev               # the clang build; libFuzzer and sanitizers
        echo tzdata                                    # the zone files the time tests read
        echo python3 unicode-data                      # the Unicode table check
        echo dpkg-dev file                             # cpack's Debian package: dpkg-shlibdeps, file
        echo bash-completion zsh fish man-db groff-base # completions and man page as users meet them
        echo clang-format-14                           # the format check
        echo openmpi-bin libopenmpi-dev                # mordavine-mpi and its tests
        echo libfuse3-dev fuse3                        # the test file system, slowfs on the test hosts
        echo iproute2                                  # the hosts of the jobs across hosts (ip netns)
        ;;
    bench)
        echo python3 bfs strace valgrind time # tree maker and measurer, rivals, call and memory counts
        echo openssh-server openssh-client sshfs # the latency-bound mount over loopback
        echo libfuse3-dev fuse3                  # the round-trip-bound mount that delays each request
        echo openmpi-bin libopenmpi-dev          # mordavine-mpi's scenario
        echo iproute2                            # its hosts (ip netns) and the delay between them (tc)
        ;;
    *)
        echo "setup: unknown part '$1' (build, tests or bench)" >&2
        return 1
        ;;
    esac
}

[ $# -gt 0 ] || set -- build
wanted=""
for part in build "$@"; do
    list=$(packages_of "$part") || exit 2
    wanted="$wanted $list"
done

missing=""
for p in $wanted; do
    case " $missing " in *" $p "*) continue ;; esac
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

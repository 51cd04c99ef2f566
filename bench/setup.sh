#!/bin/sh
# Installs what the benchmark needs beyond the build, from Debian's packages: the pipelines it
# compares with (bfs), the measuring tools (GNU time, strace, valgrind) and the latency-bound
# mount (openssh-server, openssh-client, sshfs). Idempotent: apt-get runs only when one is missing.
set -eu

PACKAGES="bfs time strace valgrind openssh-server openssh-client sshfs python3"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "bench setup: installing$missing"
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get install -y --no-install-recommends $missing; then
    $SUDO apt-get update
    $SUDO apt-get install -y --no-install-recommends $missing
fi
# The package starts a system-wide sshd on every address; the benchmark runs its own on
# 127.0.0.1 only, so that one is stopped again.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet ssh 2>/dev/null; then
    $SUDO systemctl stop ssh || true
fi

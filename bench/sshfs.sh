#!/bin/sh
# A latency-bound file system for the benchmark: a tree served by sshfs over loopback with every
# cache off, so that each status query is a round trip, as on NFS, SMB or a parallel file system.
#   bench/sshfs.sh up TREE MOUNTPOINT   starts an sshd on 127.0.0.1 only, with throw-away host
#                                       and client keys, and mounts TREE on MOUNTPOINT
#   bench/sshfs.sh down MOUNTPOINT      unmounts, stops that sshd and removes its keys
# Root only (sshd's privilege separation); needs openssh-server and sshfs (scripts/setup.sh bench).
set -eu

STATE_ROOT=/tmp/mordavine-bench-sshfs

state_dir() { echo "$STATE_ROOT/$(echo "$1" | tr / _)"; }

up() {
    tree=$(realpath "$1")
    mnt=$2
    mkdir -p "$mnt"
    mnt=$(realpath "$mnt")
    dir=$(state_dir "$mnt")
    rm -rf "$dir"
    mkdir -p "$dir" /run/sshd
    chmod 700 "$dir"
    ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
    ssh-keygen -q -t ed25519 -N '' -f "$dir/client_key"
    cp "$dir/client_key.pub" "$dir/authorized_keys"
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat >"$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $dir/host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
Subsystem sftp internal-sftp
EOF
    /usr/sbin/sshd -f "$dir/sshd_config"
    echo "$port" >"$dir/port"
    # cache=no, dir_cache=no: sshfs keeps nothing; attr_timeout=0, entry_timeout=0: nor does the
    # kernel, so every lookup and every status goes to the server.
    sshfs -p "$port" \
        -o IdentityFile="$dir/client_key",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null \
        -o cache=no,dir_cache=no,attr_timeout=0,entry_timeout=0 \
        "root@127.0.0.1:$tree" "$mnt"
    echo "sshfs: $tree on $mnt through 127.0.0.1:$port"
}

down() {
    mnt=$(realpath "$1")
    dir=$(state_dir "$mnt")
    fusermount3 -u "$mnt" 2>/dev/null || umount "$mnt" 2>/dev/null || true
    if [ -f "$dir/sshd.pid" ]; then kill "$(cat "$dir/sshd.pid")" 2>/dev/null || true; fi
    rm -rf "$dir"
}

case "${1:-}" in
up) up "$2" "$3" ;;
down) down "$2" ;;
*)
    echo "usage: $0 up TREE MOUNTPOINT | down MOUNTPOINT" >&2
    exit 2
    ;;
esac

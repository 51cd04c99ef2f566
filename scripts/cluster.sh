#!/bin/sh
# Hosts of a cluster on this one machine, for mordavine-mpi's tests and benchmark: each host is a
# network namespace with a veth on a bridge of its own, with its own mount and host-name
# namespaces, so that a host can mount a file system of its own and kills only its own processes.
#   scripts/cluster.sh up N [OWNER_PID] [--delay USEC]
#                                        makes N hosts (1 to 16) and prints the cluster's directory,
#                                        which holds `hostfile`, `agent` (mpirun's launcher: it
#                                        enters a host instead of logging in over ssh) and
#                                        `mpirun-args` (one word a line: TCP only, on the bridge's
#                                        subnet, through the agent, with the hostfile). The
#                                        cluster belongs to OWNER_PID (default: the caller), and
#                                        a later `up` takes it down once that process is gone.
#   scripts/cluster.sh down DIR          ends every process of its hosts and removes them all
#   scripts/cluster.sh exec DIR K CMD... runs CMD on host K (1 to N), as mpirun's agent does
#   scripts/cluster.sh kill DIR K        kills every process of host K at once (SIGKILL)
#                                        With --delay, the hosts hang on a switch of this script's
#                                        (cluster_switch.py) instead of the bridge, which holds
#                                        every packet between two of them (and between a host and
#                                        this machine) USEC microseconds.
#   scripts/cluster.sh prune             takes down the clusters whose owner is gone
# Addresses are the project's own: 10.213.I.0/24 for the I-th cluster (the bridge is .1, host K
# is .(10+K)); nothing leaves the bridge. Needs root and iproute2 (scripts/setup.sh tests); where
# namespaces cannot be made, `up` says why and exits with status 3, which the tests take as a
# reason to skip. Exit status: 0 done, 1 failed, 2 usage, 3 no namespaces here.
set -eu

ROOT=${MORDAVINE_CLUSTER_ROOT:-/run/mordavine-cluster}
NETNS_DIR=/run/netns

die() { echo "cluster: $*" >&2; exit 1; }
usage() { sed -n '4,25p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
cannot() { echo "cluster: cannot make hosts as network namespaces here: $*" >&2; exit 3; }

id_of() { basename "$1"; }
netns_of() { echo "mdv$(id_of "$1")h$2"; }

# The directory that holds every cluster's state is a private mount of its own, so that the
# namespace files bound in it are not copied into the hosts' mount namespaces (a copy would keep
# another cluster's namespaces alive after it is taken down).
# Runs a command in host namespace $1's network namespace alone (ip -n would also make a mount
# namespace of its own, which a root that is no mount point, as in a chroot, refuses).
in_net() {
    net=$NETNS_DIR/$1
    shift
    nsenter --net="$net" "$@"
}

prepare_root() {
    mkdir -p "$ROOT"
    if ! awk -v d="$ROOT" '$5 == d { found = 1 } END { exit !found }' /proc/self/mountinfo; then
        mount --bind "$ROOT" "$ROOT"
    fi
    mount --make-private "$ROOT"
}

# Ends every process whose network namespace is host K's, and waits until they are gone.
kill_host() {
    ns=$(netns_of "$1" "$2")
    [ -e "$NETNS_DIR/$ns" ] || return 0
    i=0
    while pids=$(ip netns pids "$ns" 2>/dev/null) && [ -n "$pids" ]; do
        # shellcheck disable=SC2086
        kill -KILL $pids 2>/dev/null || true
        i=$((i + 1))
        [ $i -lt 100 ] || { echo "cluster: processes of $ns outlive SIGKILL: $pids" >&2; return 1; }
        sleep 0.05
    done
}

down() {
    dir=$1
    [ -f "$dir/hosts" ] || die "$dir is no cluster of this script"
    id=$(id_of "$dir")
    n=$(cat "$dir/hosts")
    k=1
    while [ "$k" -le "$n" ]; do
        kill_host "$dir" "$k" || true
        for kind in mnt uts; do
            umount "$dir/h$k.$kind" 2>/dev/null || true
        done
        ip netns delete "$(netns_of "$dir" "$k")" 2>/dev/null || true
        k=$((k + 1))
    done
    ip link delete "mdvbr$id" 2>/dev/null || true
    if [ -f "$dir/switch.pid" ]; then
        kill "$(cat "$dir/switch.pid")" 2>/dev/null || true
    fi
    rm -rf "$dir"
}

prune() {
    [ -d "$ROOT" ] || return 0
    for dir in "$ROOT"/*; do
        [ -d "$dir" ] || continue
        owner=$(cat "$dir/owner" 2>/dev/null || echo 0)
        # A cluster being made has no owner file yet: it is its maker's to finish or remove.
        [ -f "$dir/owner" ] || continue
        if ! kill -0 "$owner" 2>/dev/null; then
            echo "cluster: taking down $dir, whose owner $owner is gone" >&2
            down "$dir"
        fi
    done
}

# The lowest free cluster number, taken by making its directory (atomic between callers).
allocate() {
    i=1
    while [ $i -le 250 ]; do
        if mkdir "$ROOT/$i" 2>/dev/null; then
            echo "$ROOT/$i"
            return 0
        fi
        i=$((i + 1))
    done
    die "250 clusters exist already under $ROOT (scripts/cluster.sh prune)"
}

# The switch's devices: mdvIh0t for this machine, mdvIhKt for host K; it runs in the background
# until down kills it.
start_switch() {
    dir=$1 n=$2 id=$3 delay_us=$4
    command -v python3 >/dev/null 2>&1 || die "--delay needs python3 (scripts/setup.sh tests)"
    names="mdv${id}h0t"
    k=1
    while [ "$k" -le "$n" ]; do
        names="$names mdv${id}h${k}t"
        k=$((k + 1))
    done
    # shellcheck disable=SC2086
    setsid python3 "$(dirname "$0")/cluster_switch.py" --delay-us "$delay_us" \
        --ready "$dir/switch.pid" $names >"$dir/switch.log" 2>&1 </dev/null &
    i=0
    until [ -s "$dir/switch.pid" ]; do
        i=$((i + 1))
        if [ $i -ge 100 ]; then
            cat "$dir/switch.log" >&2
            die "the switch did not start"
        fi
        sleep 0.05
    done
}

write_agent() {
    dir=$1 n=$2 id=$3
    {
        echo '#!/bin/sh'
        echo "# mpirun's launcher for the hosts of $dir: called as ssh would be (HOST COMMAND...),"
        echo '# it runs the command in that host through a shell, as a login would.'
        echo 'set -eu'
        echo 'host=$1'
        echo 'shift'
        echo 'case $host in'
        k=1
        while [ "$k" -le "$n" ]; do
            echo "10.213.$id.$((10 + k))) k=$k ;;"
            k=$((k + 1))
        done
        echo '*) echo "cluster agent: no host $host in '"$dir"'" >&2; exit 255 ;;'
        echo 'esac'
        echo "exec nsenter --net=$NETNS_DIR/mdv${id}h\$k --mount=$dir/h\$k.mnt --uts=$dir/h\$k.uts -- sh -c \"\$*\""
    } >"$dir/agent"
    chmod 755 "$dir/agent"
}

up() {
    n=$1 owner=$2 delay_us=$3
    case $n in '' | *[!0-9]*) usage ;; esac
    [ "$n" -ge 1 ] && [ "$n" -le 16 ] || die "between 1 and 16 hosts, not $n"
    [ "$(id -u)" -eq 0 ] || cannot "it needs root (running as uid $(id -u))"
    for tool in ip nsenter unshare mount; do
        command -v $tool >/dev/null 2>&1 || cannot "$tool is missing (scripts/setup.sh tests installs iproute2)"
    done
    mkdir -p "$ROOT" 2>/dev/null || cannot "cannot create $ROOT"
    # In a subshell: it shares no variable with the cluster being made.
    (prune)
    prepare_root 2>/dev/null || cannot "cannot make $ROOT a private mount"
    dir=$(allocate)
    id=$(id_of "$dir")
    # Whatever fails from here on, nothing of this cluster stays behind.
    echo "$n" >"$dir/hosts"
    trap 'status=$?; [ $status -eq 0 ] || down "$dir"; exit $status' EXIT
    trap 'exit 1' INT TERM HUP
    bridge="mdvbr$id"
    if [ -z "$delay_us" ]; then
        ip link add "$bridge" type bridge 2>/dev/null || cannot "ip link add type bridge failed (no CAP_NET_ADMIN?)"
    else
        start_switch "$dir" "$n" "$id" "$delay_us"
        ip link set "mdv${id}h0t" name "$bridge"
    fi
    ip addr add "10.213.$id.1/24" dev "$bridge"
    ip link set "$bridge" up
    : >"$dir/hostfile"
    k=1
    while [ "$k" -le "$n" ]; do
        ns="mdv${id}h$k"
        ip netns add "$ns" 2>/dev/null || cannot "ip netns add failed"
        if [ -z "$delay_us" ]; then
            ip link add "${ns}b" type veth peer name "${ns}n"
            ip link set "${ns}n" netns "$ns"
            in_net "$ns" ip link set "${ns}n" name eth0
            ip link set "${ns}b" master "$bridge" up
        else
            ip link set "${ns}t" netns "$ns"
            in_net "$ns" ip link set "${ns}t" name eth0
        fi
        in_net "$ns" ip addr add "10.213.$id.$((10 + k))/24" dev eth0
        in_net "$ns" ip link set lo up
        in_net "$ns" ip link set eth0 up
        # The host's own mount and host-name namespaces, bound to files so that they last. Inside,
        # the namespace files of every cluster are let go of (see prepare_root), and so are FUSE
        # mounts of this machine: a copy would keep their daemons serving after their unmount.
        touch "$dir/h$k.mnt" "$dir/h$k.uts"
        unshare --mount="$dir/h$k.mnt" --uts="$dir/h$k.uts" --propagation private sh -c "
            umount -l '$ROOT' 2>/dev/null; umount -l '$NETNS_DIR' 2>/dev/null
            grep ' - fuse' /proc/self/mountinfo | cut -d' ' -f5 | while read -r m; do umount -l \"\$m\"; done
            hostname mdv${id}h$k" || cannot "unshare of a mount namespace failed"
        echo "10.213.$id.$((10 + k)) slots=64" >>"$dir/hostfile"
        k=$((k + 1))
    done
    write_agent "$dir" "$n" "$id"
    subnet="10.213.$id.0/24"
    printf '%s\n' --mca plm_rsh_agent "$dir/agent" --mca btl tcp,self \
        --mca btl_tcp_if_include "$subnet" --mca oob_tcp_if_include "$subnet" \
        --hostfile "$dir/hostfile" --map-by node >"$dir/mpirun-args"
    echo "$owner" >"$dir/owner"
    trap - EXIT INT TERM HUP
    echo "$dir"
}

cluster_dir() {
    [ -f "$1/hosts" ] || die "$1 is no cluster made by this script"
    echo "$1"
}

host_number() {
    case $2 in '' | *[!0-9]*) usage ;; esac
    [ "$2" -ge 1 ] && [ "$2" -le "$(cat "$1/hosts")" ] || die "no host $2 in $1"
}

[ $# -ge 1 ] || usage
command=$1
shift
case $command in
up)
    [ $# -ge 1 ] || usage
    n=$1 owner=$PPID delay_us=""
    shift
    while [ $# -gt 0 ]; do
        case $1 in
        --delay) [ $# -ge 2 ] || usage; delay_us=$2; shift 2 ;;
        *[!0-9]* | '') usage ;;
        *) owner=$1; shift ;;
        esac
    done
    case $delay_us in *[!0-9]*) usage ;; esac
    up "$n" "$owner" "$delay_us"
    ;;
down)
    [ $# -eq 1 ] || usage
    [ -d "$1" ] || exit 0
    down "$(cluster_dir "$1")"
    ;;
exec)
    [ $# -ge 3 ] || usage
    dir=$(cluster_dir "$1")
    host_number "$dir" "$2"
    id=$(id_of "$dir")
    k=$2
    shift 2
    # In the working directory of the caller, which a mount namespace does not keep by itself.
    exec nsenter --net="$NETNS_DIR/mdv${id}h$k" --mount="$dir/h$k.mnt" --uts="$dir/h$k.uts" --wd="$PWD" -- "$@"
    ;;
kill)
    [ $# -eq 2 ] || usage
    dir=$(cluster_dir "$1")
    host_number "$dir" "$2"
    kill_host "$dir" "$2"
    ;;
prune)
    [ $# -eq 0 ] || usage
    prune
    ;;
*) usage ;;
esac

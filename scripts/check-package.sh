#!/bin/sh
# Builds the Debian package from a release build and checks it as a user meets it: the files at
# their documented places, dependencies that name every shared library the binary loads and that
# this machine satisfies, install and removal by dpkg in a scratch root, and the installed man
# page, completions and binary. Nothing outside a temporary directory is changed.
# Usage: scripts/check-package.sh [BUILD_DIR]   (default build/release, already configured)
set -eu
cd "$(dirname "$0")/.."
source_dir=$(pwd)
build=${1:-build/release}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "check-package: $*" >&2
    exit 1
}
step() { echo "check-package: $*"; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"

step "building the package"
targets="mordavine mordavine_man_page"
grep -q '^MORDAVINE_MPI:BOOL=ON' "$build/CMakeCache.txt" && targets="$targets mordavine-mpi"
cmake --build "$build" --target $targets >/dev/null
(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) ||
    { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
deb=$scratch/out/mordavine_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "cpack made no $deb"

step "control fields"
[ "$(dpkg-deb -f "$deb" Package)" = mordavine ] || fail "wrong package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no description"
depends=$(dpkg-deb -f "$deb" Depends)
[ -n "$depends" ] || fail "no dependencies computed"
# No maintainer scripts and no conffiles: installing only unpacks, removing removes every file.
dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v -x -e '' -e control -e md5sums \
    >"$scratch/extra-control" && fail "unexpected control files: $(cat "$scratch/extra-control")"

step "files at their documented places"
cat >"$scratch/expected-files" <<'EOF'
./usr/bin/mordavine
./usr/share/bash-completion/completions/mordavine
./usr/share/fish/vendor_completions.d/mordavine.fish
./usr/share/man/man1/mordavine.1.gz
./usr/share/zsh/vendor-completions/_mordavine
EOF
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort >"$scratch/files"
diff -u "$scratch/expected-files" "$scratch/files" || fail "the package holds other files than expected"
root=$scratch/root
dpkg-deb -x "$deb" "$root"
[ -x "$root/usr/bin/mordavine" ] || fail "the binary is not executable"
cmp "$source_dir/completions/mordavine.bash" "$root/usr/share/bash-completion/completions/mordavine"
cmp "$source_dir/completions/_mordavine" "$root/usr/share/zsh/vendor-completions/_mordavine"
cmp "$source_dir/completions/mordavine.fish" "$root/usr/share/fish/vendor_completions.d/mordavine.fish"
gzip -dc "$root/usr/share/man/man1/mordavine.1.gz" | cmp "$source_dir/doc/mordavine.1" -

step "dependencies: $depends"
# Every shared library the binary loads belongs to a package that Depends names.
dep_names=$(echo "$depends" | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/:.*//; s/[[:space:]]//g')
ldd "$root/usr/bin/mordavine" | awk '/=> \// { print $3 }' >"$scratch/libs"
[ -s "$scratch/libs" ] || fail "ldd found no shared libraries"
while read -r lib; do
    owner=$(dpkg -S "$lib" 2>/dev/null || dpkg -S "$(readlink -f "$lib")" 2>/dev/null) ||
        fail "no package owns $lib"
    owner=${owner%%:*}
    echo "$dep_names" | grep -q -x -F "$owner" || fail "$lib comes from $owner, which Depends lacks"
done <"$scratch/libs"

step "dpkg -i and dpkg -r in a scratch root"
# The scratch dpkg database knows this machine's copies of the dependencies, so the install
# checks that they satisfy Depends, versions included, without touching the real database.
admin=$scratch/dpkg-root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates"
: >"$admin/available"
: >"$admin/status"
for name in $dep_names; do
    dpkg-query -s "$name" >>"$admin/status" 2>/dev/null || fail "dependency $name is not installed here"
    echo >>"$admin/status"
    : >"$admin/info/$(dpkg-query -W -f='${binary:Package}' "$name").list"
done
dpkg --root="$scratch/dpkg-root" -i "$deb" >"$scratch/dpkg.log" 2>&1 ||
    { cat "$scratch/dpkg.log" >&2; fail "dpkg -i failed"; }
[ -x "$scratch/dpkg-root/usr/bin/mordavine" ] || fail "dpkg -i installed no binary"
dpkg --root="$scratch/dpkg-root" -r mordavine >"$scratch/dpkg.log" 2>&1 ||
    { cat "$scratch/dpkg.log" >&2; fail "dpkg -r failed"; }
left=$(find "$scratch/dpkg-root" -mindepth 1 -not -path "$scratch/dpkg-root/var*")
[ -z "$left" ] || fail "dpkg -r left files behind: $left"

step "installed man page and completions are found where each program looks"
MANWIDTH=80 man --warnings=all -l -Tutf8 "$root/usr/share/man/man1/mordavine.1.gz" \
    >/dev/null 2>"$scratch/man.err"
[ ! -s "$scratch/man.err" ] || { cat "$scratch/man.err" >&2; fail "the man page renders with warnings"; }
XDG_DATA_DIRS=$root/usr/share bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion
    __load_completion mordavine && complete -p mordavine' >/dev/null ||
    fail "bash-completion does not load the installed completion"
if command -v fish >/dev/null; then
    # fish loads a command's completion only when the command is on the PATH.
    PATH=$root/usr/bin:$PATH fish --no-config -c "set fish_complete_path $root/usr/share/fish/vendor_completions.d
        complete -C'mordavine --att'" | grep -q '^--attribute' ||
        fail "fish does not load the installed completion"
fi
if command -v zsh >/dev/null; then
    zsh -f -c "fpath=($root/usr/share/zsh/vendor-completions \$fpath)
        autoload -Uz compinit && compinit -u -D && [[ \$_comps[mordavine] == _mordavine ]]" ||
        fail "zsh does not load the installed completion"
fi

step "the installed binary"
env -i "$root/usr/bin/mordavine" --version >"$scratch/version" || fail "mordavine --version failed"
printf 'mordavine %s\n' "$version" | cmp -s - "$scratch/version" ||
    fail "mordavine --version printed '$(cat "$scratch/version")', not 'mordavine $version'"
# The documentation and completions name every option of the help screen and every fixed value.
env -i COLUMNS=300 "$root/usr/bin/mordavine" --help >"$scratch/help" || fail "mordavine --help failed"
gzip -dc "$root/usr/share/man/man1/mordavine.1.gz" | sed 's/\\-/-/g' >"$scratch/man.txt"
words=$(grep -o -e '--[a-z][a-z-]*' -e '\[possible values: [^]]*\]' "$scratch/help" |
    sed 's/^\[possible values: //; s/\]$//; s/, */\n/g' | sort -u | grep -v -x '')
[ -n "$words" ] || fail "the help screen names no options"
for word in $words; do
    for file in "$scratch/man.txt" "$source_dir/completions/mordavine.bash" \
        "$source_dir/completions/_mordavine" "$source_dir/completions/mordavine.fish"; do
        grep -q -F -e "$word" -e "${word#--}" "$file" || fail "$(basename "$file") does not mention $word"
    done
done
# A build with MORDAVINE_MPI makes mordavine-mpi beside it: its one binary, and a dependency on
# the runtime that starts its processes.
mpi_deb=$scratch/out/mordavine-mpi_${version}_$(dpkg --print-architecture).deb
if grep -q '^MORDAVINE_MPI:BOOL=ON' "$build/CMakeCache.txt"; then
    step "the mordavine-mpi package"
    [ -f "$mpi_deb" ] || fail "cpack made no $mpi_deb"
    [ "$(dpkg-deb -c "$mpi_deb" | awk '$1 !~ /^d/ { print $6 }')" = ./usr/bin/mordavine-mpi ] ||
        fail "mordavine-mpi holds other files than its binary"
    dpkg-deb -f "$mpi_deb" Depends | grep -q 'openmpi-bin' || fail "mordavine-mpi does not depend on openmpi-bin"
fi
step "all package checks passed"

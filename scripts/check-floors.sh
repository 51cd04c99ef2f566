#!/bin/sh
# Every include between the folders of src/ points down the floors, never up:
#   program -> search -> engine -> base;  output -> base;
#   mpi -> program (the run steps it shares), search, engine, output, base.
# Prints each include that points another way and exits 1 if there is one.
set -eu
cd "$(dirname "$0")/.."

# The folders each folder may include besides its own.
allowed() {
    case $1 in
    base) echo "" ;;
    engine) echo "base" ;;
    search) echo "engine base" ;;
    output) echo "base" ;;
    program) echo "search engine output base" ;;
    mpi) echo "program search engine output base" ;;
    *) echo "?" ;;
    esac
}

status=0
for dir in src/*/; do
    floor=$(basename "$dir")
    ok=$(allowed "$floor")
    if [ "$ok" = "?" ]; then
        echo "check-floors: src/$floor is on no floor: add it to scripts/check-floors.sh" >&2
        status=1
        continue
    fi
    for file in "$dir"*.hpp "$dir"*.cpp; do
        [ -e "$file" ] || continue
        for target in $(sed -n 's/^#include "\([a-z_]*\)\/[a-z_]*\.hpp".*/\1/p' "$file" | sort -u); do
            [ "$target" = "$floor" ] && continue
            case " $ok " in
            *" $target "*) ;;
            *)
                echo "check-floors: $file includes $target/, above or beside its floor ($floor)" >&2
                status=1
                ;;
            esac
        done
    done
done
[ "$status" -eq 0 ] && echo "check-floors: every include points down"
exit "$status"

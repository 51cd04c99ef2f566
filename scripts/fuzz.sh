#!/bin/sh
# Builds the libFuzzer targets (preset fuzz) and runs each for a bounded time from its seed
# corpus in fuzz/corpus/<name>/. New inputs the fuzzer finds go to build/fuzz/corpus/<name>/
# (kept between runs, never into the repository); a crashing input is saved under
# build/fuzz/artifacts/<name>/ and makes the script fail after the remaining targets ran.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [NAME...]   (default 60 seconds, every target)
set -eu
cd "$(dirname "$0")/.."

seconds=${1:-60}
[ $# -gt 0 ] && shift
case $seconds in
    '' | *[!0-9]*) echo "fuzz: seconds must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

if [ $# -eq 0 ]; then
    set -- $(cd fuzz/corpus && ls)
fi

failed=""
for name in "$@"; do
    target=build/fuzz/fuzz/fuzz_$name
    [ -x "$target" ] || { echo "fuzz: no target $target" >&2; exit 2; }
    work=build/fuzz/corpus/$name
    artifacts=build/fuzz/artifacts/$name
    mkdir -p "$work" "$artifacts"
    log=build/fuzz/$name.log
    echo "== fuzz $name: $seconds s"
    # -timeout: an input that takes this long is a hang, and a finding like a crash.
    if "$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$work" "fuzz/corpus/$name" >"$log" 2>&1; then
        grep -E '^#[0-9]+[[:space:]]+DONE' "$log" || tail -n 3 "$log"
        grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" || true
    else
        tail -n 60 "$log"
        echo "fuzz: $name found a failing input; see $artifacts/ and $log" >&2
        failed="$failed $name"
    fi
done

if [ -n "$failed" ]; then
    echo "fuzz: failures in:$failed" >&2
    exit 1
fi
echo "== fuzzing found nothing"

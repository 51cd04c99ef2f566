#!/bin/sh
# CI's fuzz step, the same verdict for the same commit: builds the libFuzzer targets (preset
# fuzz), replays every committed input of fuzz/corpus/<name>/, then fuzzes each target for a fixed
# number of inputs from a fixed seed. New inputs go to a scratch directory and are dropped, so
# nothing of an earlier run changes the next; open-ended fuzzing is scripts/fuzz.sh.
# Usage: scripts/fuzz-check.sh [RUNS_PER_TARGET] [NAME...]   (default 100000 inputs, every target)
set -eu
cd "$(dirname "$0")/.."

runs=${1:-100000}
[ $# -gt 0 ] && shift
case $runs in
    '' | *[!0-9]*) echo "fuzz-check: runs must be a whole number, not '$runs'" >&2; exit 2 ;;
esac
# Changing the seed changes which inputs CI tries; change it only on purpose.
seed=1
# The fuzzer's choices also follow code and stack addresses (its table of recent comparisons is
# indexed by them), so the same seed gives the same inputs only with address randomization off
# and the same bytes on the start-up stack: a fixed environment, and arguments of fixed length.
if setarch -R true 2>/dev/null; then
    fixed="setarch -R env -i PATH=/usr/bin:/bin"
else
    fixed="env -i PATH=/usr/bin:/bin"
    echo "fuzz-check: cannot turn off address randomization here; the inputs tried may vary" >&2
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

if [ $# -eq 0 ]; then
    set -- $(cd fuzz/corpus && ls)
fi

# Inside the build tree rather than under $TMPDIR, so that its path is the same everywhere.
scratch=build/fuzz/check-corpus
rm -rf "$scratch"
trap 'rm -rf "$scratch"' EXIT
failed=""
for name in "$@"; do
    target=build/fuzz/fuzz/fuzz_$name
    [ -x "$target" ] || { echo "fuzz-check: no target $target" >&2; exit 2; }
    artifacts=build/fuzz/artifacts/$name
    mkdir -p "$artifacts" "$scratch/$name"
    log=build/fuzz/$name.check.log
    echo "== fuzz $name: replay $(ls "fuzz/corpus/$name" | wc -l) committed inputs, then $runs from seed $seed"
    # Given files rather than a directory, libFuzzer runs each once and does not fuzz.
    # -timeout: an input that takes this long is a hang, and a finding like a crash.
    if ! "$target" -timeout=10 "fuzz/corpus/$name"/* >"$log" 2>&1; then
        tail -n 60 "$log"
        echo "fuzz-check: $name fails on a committed input; see $log" >&2
        failed="$failed $name"
        continue
    fi
    # -reload=0: the corpus is not reread on a timer, which would make the run depend on speed.
    if $fixed "$target" -seed="$seed" -runs="$runs" -reload=0 -timeout=10 \
        -artifact_prefix="$artifacts/" "$scratch/$name" "fuzz/corpus/$name" >"$log" 2>&1; then
        grep -E '^#[0-9]+[[:space:]]+DONE' "$log" || tail -n 3 "$log"
        # A fingerprint of the inputs the run kept: equal between two runs of the same commit.
        echo "kept inputs: $(ls "$scratch/$name" | wc -l), fingerprint $(ls "$scratch/$name" | sort | md5sum | cut -c1-12)"
    else
        tail -n 60 "$log"
        echo "fuzz-check: $name found a failing input; see $artifacts/ and $log" >&2
        failed="$failed $name"
    fi
done

if [ -n "$failed" ]; then
    echo "fuzz-check: failures in:$failed" >&2
    exit 1
fi
echo "== fuzz check passed"

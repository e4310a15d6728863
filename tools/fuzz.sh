#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/, clang-14 with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-fuzz/) and runs every target for a bounded time, two at a
# time. Each run first replays the target's committed corpus (fuzz/corpus/<target>/, the
# regression inputs crash-* included), then mutates it. Fails when any target crashes, leaks,
# hangs past its time-out or breaks one of its checks; the input that did it is kept under
# build-fuzz/findings/ (VT_FUZZ_FINDINGS).
#
#   bash tools/fuzz.sh [seconds-per-target]        # default 20
#   bash tools/fuzz.sh --build-only                 # only the build
#
# Environment: VT_FUZZ_TARGETS="rpc bson" runs only those; VT_FUZZ_RUNS=N also stops each run
# after N inputs; VT_FUZZ_FINDINGS the folder of the logs and findings (emptied first; default
# build-fuzz/findings); VT_JOBS the build's parallelism (default 2).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/env.sh"
cd "$VT_ROOT"

build_only=0
if [ "${1:-}" = --build-only ]; then build_only=1; shift; fi
seconds=${1:-20}
runs=${VT_FUZZ_RUNS:--1}
jobs=${VT_JOBS:-2}
build=build-fuzz
findings=${VT_FUZZ_FINDINGS:-$build/findings}

for tool in clang-14 clang++-14; do
    command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing (bash tools/setup.sh)" >&2; exit 1; }
done

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
echo "== fuzz: build"
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVT_FUZZ=ON "${launcher[@]}" >/dev/null
CCACHE_BASEDIR=$VT_ROOT cmake --build "$build" --target fuzz -j "$jobs"
[ "$build_only" = 0 ] || exit 0

if [ -n "${VT_FUZZ_TARGETS:-}" ]; then
    read -r -a targets <<<"$VT_FUZZ_TARGETS"
else
    targets=()
    for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

rm -rf "$findings"
mkdir -p "$findings"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target: its committed corpus replayed and mutated; what it finds goes to a scratch folder,
# never into fuzz/corpus.
run_one() {
    local t=$1 bin=$build/fuzz/fuzz_$1 dict=fuzz/dict/service.dict
    [ "$t" = bson ] && dict=fuzz/dict/bson.dict
    [ -x "$bin" ] || { echo "fuzz: no target $t" >"$findings/$t.log"; return 1; }
    mkdir -p "$findings/$t.corpus"
    "$bin" -max_total_time="$seconds" -runs="$runs" -timeout=10 -rss_limit_mb=2048 \
        -dict="$dict" -print_final_stats=1 -artifact_prefix="$findings/$t-" \
        "$findings/$t.corpus" "fuzz/corpus/$t" >"$findings/$t.log" 2>&1
}

echo "== fuzz: ${#targets[@]} targets, ${seconds} s each, 2 at a time"
declare -A pids=()
passed=0
failed=0
finish() {
    local t=$1 rc=$2 log=$findings/$1.log
    local done_line execs
    done_line=$(grep -E '^Done [0-9]+ runs in [0-9]+ second' "$log" | tail -1 || true)
    execs=$(grep -E '^stat::number_of_executed_units:' "$log" | awk '{print $2}' | tail -1 || true)
    if [ "$rc" -eq 0 ]; then
        passed=$((passed + 1))
        echo "fuzz $t: ok, ${execs:-?} inputs (${done_line:-no summary})"
    else
        failed=$((failed + 1))
        echo "fuzz $t: FAILED (exit $rc), ${execs:-?} inputs; $log:"
        grep -E 'ERROR|SUMMARY|fuzz check failed|runtime error|Test unit written|deadly signal' "$log" | head -20 || true
        ls "$findings" | grep -E "^$t-" | sed "s|^|    $findings/|" || true
    fi
}
reap() {
    local rc=0 done_pid=
    wait -n -p done_pid || rc=$?
    finish "${pids[$done_pid]}" "$rc"
    unset "pids[$done_pid]"
}
for t in "${targets[@]}"; do
    while [ "${#pids[@]}" -ge 2 ]; do reap; done
    run_one "$t" &
    pids[$!]=$t
done
while [ "${#pids[@]}" -gt 0 ]; do reap; done

echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

#!/usr/bin/env bash
# The test command. On a fresh Debian 12 machine it first installs what is missing (setup.sh),
# then runs everything:
#   builds  release (RelWithDebInfo: the service, the simulator, the tests and the benchmarks)
#           in build/, AddressSanitizer in build-asan/ (UndefinedBehaviorSanitizer too on the
#           service's own code),
#           ThreadSanitizer in build-tsan/ (Debug, optimised with -O1);
#           line tables only (-g1) for all three, enough for the sanitizers' stack traces; the
#           fuzz targets (clang) in build-fuzz/;
#   checks  the formatting of every C++ file (clang-format-14, .clang-format); clang-tidy-14 on
#           the service's own sources (.clang-tidy, tools/tidy.sh);
#   tests   a broker and FerretDB on loopback, CTest in each of the three builds, the Debian
#           package's install test on the release build (as root), its units under a real
#           systemd in a container (as root), the fuzz targets (tools/fuzz.sh, 20 s each).
# The tests of one build run while the next build compiles at the lowest CPU priority: the
# tests mostly wait on timers and sockets, and take the CPU back the moment they need it. Under
# a sanitizer the code runs several times slower, so the tests' bounded waits are stretched
# (VT_TEST_TIME_SCALE, see tools/sim/time_scale.h).
# Each step's output is in .run/ci/STEP.log, shown when the step ends; a table of the steps'
# wall and CPU times and the count of passed and failed tests close the run.
#
# Environment: VT_JOBS compile jobs (default: the number of cores); VT_TEST_JOBS tests at once
# per build (default 4); VT_ASAN_SCALE, VT_TSAN_SCALE the time scales of the sanitizer runs
# (default 3 and 5); VT_FUZZ_SECONDS seconds per fuzz target (default 20); VT_CI_STEPS the
# steps to run (default "release tidy asan tsan package systemd fuzz").
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/env.sh
. "$here/env.sh"
# shellcheck source=tools/services.sh
. "$here/services.sh"
cd "$VT_ROOT"

jobs=${VT_JOBS:-$(nproc)}
test_jobs=${VT_TEST_JOBS:-4}
asan_scale=${VT_ASAN_SCALE:-3}
tsan_scale=${VT_TSAN_SCALE:-5}
fuzz_seconds=${VT_FUZZ_SECONDS:-20}
wanted=" ${VT_CI_STEPS:-release tidy asan tsan package systemd fuzz} "
want() { [[ $wanted == *" $1 "* ]]; }

logs=$VT_ROOT/.run/ci
rm -rf "$logs" && mkdir -p "$logs"
run_started=$(date +%s%N)

# --- Steps ------------------------------------------------------------------------------------
# A step runs a command in a subshell of its own, its output in $logs/NAME.log; its exit code,
# wall time and CPU time (user + system of everything it waited for) land in $logs/NAME.stat.
steps=()            # in order of start
declare -A step_pid=()

clock() { date +%H:%M:%S; }
# Milliseconds of CPU (user + system) that FILE, the output of `times`, gives the children.
children_cpu_ms() {
    awk 'NR == 2 { split($1, u, "m"); split($2, s, "m"); printf "%d", ((u[1] * 60 + substr(u[2], 1, length(u[2]) - 1)) + (s[1] * 60 + substr(s[2], 1, length(s[2]) - 1))) * 1000 }' "$1"
}
record() {
    local name=$1 rc=0 t0 wall
    shift
    t0=$(date +%s%N)
    ("$@") >"$logs/$name.log" 2>&1 </dev/null || rc=$?
    wall=$((($(date +%s%N) - t0) / 1000000))
    # `times` in this shell itself: in a subshell it would not see the step's processes.
    times >"$logs/$name.times"
    echo "$rc $wall $(children_cpu_ms "$logs/$name.times")" >"$logs/$name.stat"
}
# start NAME COMMAND...: the step in the background.
start() {
    local name=$1
    shift
    echo "== $name: started at $(clock)"
    steps+=("$name")
    record "$name" "$@" &
    step_pid[$name]=$!
}
# finish NAME: waits for the step, shows its output and its times; false when it failed.
finish() {
    local name=$1 rc wall cpu
    wait "${step_pid[$name]}" || true
    unset "step_pid[$name]"
    read -r rc wall cpu <"$logs/$name.stat"
    echo "== $name: output"
    cat "$logs/$name.log"
    echo "== $name: $( [ "$rc" -eq 0 ] && echo ok || echo "FAILED (exit $rc)"), $(fmt "$wall") wall, $(fmt "$cpu") CPU, ended at $(clock)"
    [ "$rc" -eq 0 ]
}
# step NAME COMMAND...: the step in the foreground.
step() {
    start "$@"
    finish "$1"
}
fmt() { printf '%dm%02ds' $(($1 / 60000)) $((($1 / 1000) % 60)); }

failed_steps=()
cleanup() {
    local p
    for p in "${step_pid[@]}"; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done
    vt_stop_services
}
trap cleanup EXIT
# Background steps get process groups of their own, so that a step can be stopped whole.
set -m

# --- What the steps do ------------------------------------------------------------------------

# configure DIR ARGS...: a Ninja build folder of this tree.
configure() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja $(vt_compiler_launcher) "$@"
}
build_release() {
    configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
        -DVT_WERROR=ON
    cmake --build build -j "$jobs"
}
# The sanitizer builds: Debug (assertions on), -O1, line tables only, no benchmarks.
build_sanitizer() {
    local dir=$1 option=$2
    configure "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVT_BENCH=OFF \
        "-D$option=ON"
    nice -n 19 cmake --build "$dir" -j "$jobs"
}
# run_ctest DIR SCALE [CTEST ARGS...]
run_ctest() {
    local dir=$1 scale=$2
    shift 2
    VT_TEST_TIME_SCALE=$scale ctest --test-dir "$dir" --output-on-failure --no-tests=error \
        -j "$test_jobs" "$@"
}
test_release() { run_ctest build 1; }
test_asan() {
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest build-asan "$asan_scale"
}
test_tsan() {
    TSAN_OPTIONS="suppressions=$VT_ROOT/tools/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
        run_ctest build-tsan "$tsan_scale"
}
install_test() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "skipped: the install test installs a package and needs root"
        return 0
    fi
    VT_BUILD=build bash tests/package/install_test.sh
}
# The units under a real systemd: a Debian 12 container (its root made once under
# /var/cache/vantreltessel) booted with systemd-nspawn, the package installed in it.
systemd_test() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "skipped: the systemd test boots a container and needs root"
        return 0
    fi
    VT_BUILD=build bash tests/package/systemd_test.sh
}

# --- The run ----------------------------------------------------------------------------------

step setup bash "$here/setup.sh" || exit 1

# The tree is formatted as .clang-format says: a file that clang-format-14 would change fails.
format_check() {
    git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run -Werror
}
step format format_check || failed_steps+=(format)

step "build release" build_release || { failed_steps+=("build release"); exit 1; }

broker_port=$(vt_free_port 18830)
VT_REUSE_DB=1 vt_start_ferretdb "$logs/ferretdb" "$logs/ferretdb.log"
vt_start_mosquitto "$broker_port" "$logs/mosquitto.log"
export VT_TEST_BROKER=tcp://127.0.0.1:$broker_port
echo "== services: broker on 127.0.0.1:$broker_port, FerretDB on 127.0.0.1:27017"

# Release tests and the package's install test, while the AddressSanitizer build compiles.
if want release; then start "test release" test_release; fi
if want asan; then start "build asan" build_sanitizer build-asan VT_SANITIZE; fi
if want release; then finish "test release" || failed_steps+=("test release"); fi
if want package; then step "install test" install_test || failed_steps+=("install test"); fi
if want systemd; then step "systemd test" systemd_test || failed_steps+=("systemd test"); fi
# The static checks (.clang-tidy) on the release build's compile commands, beside the ASan build.
if want tidy; then step tidy nice -n 10 bash tools/tidy.sh build || failed_steps+=(tidy); fi
asan_built=0
if want asan; then finish "build asan" && asan_built=1 || failed_steps+=("build asan"); fi

# AddressSanitizer tests while the ThreadSanitizer build compiles.
if want asan && [ "$asan_built" = 1 ]; then start "test asan" test_asan; fi
tsan_built=0
if want tsan; then
    start "build tsan" build_sanitizer build-tsan VT_TSAN
    finish "build tsan" && tsan_built=1 || failed_steps+=("build tsan")
fi
if want asan && [ "$asan_built" = 1 ]; then finish "test asan" || failed_steps+=("test asan"); fi

# ThreadSanitizer tests while the fuzz targets compile; then the fuzz targets run, each for a
# bounded time (fuzz/, tools/fuzz.sh).
if want tsan && [ "$tsan_built" = 1 ]; then start "test tsan" test_tsan; fi
fuzz_built=0
if want fuzz; then
    start "build fuzz" nice -n 19 bash tools/fuzz.sh --build-only
    finish "build fuzz" && fuzz_built=1 || failed_steps+=("build fuzz")
fi
if want tsan && [ "$tsan_built" = 1 ]; then finish "test tsan" || failed_steps+=("test tsan"); fi
if want fuzz && [ "$fuzz_built" = 1 ]; then
    step fuzz bash tools/fuzz.sh "$fuzz_seconds" || failed_steps+=(fuzz)
fi

vt_stop_services

# --- Summary ----------------------------------------------------------------------------------
echo
echo "== summary"
printf '%-16s %9s %9s  %s\n' step wall CPU result
passed=0 failed=0
for name in "${steps[@]}"; do
    read -r rc wall cpu <"$logs/$name.stat"
    result=ok
    [ "$rc" -eq 0 ] || result="FAILED (exit $rc)"
    # What the step's own closing line counts.
    counts=$(sed -n -e 's/^.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\)$/\2 \1/p' \
                    -e 's/^\([a-z]*: \)\{0,1\}\([0-9]*\) passed, \([0-9]*\) failed$/x \2 \3/p' \
                    "$logs/$name.log" | tail -1)
    if [ -n "$counts" ]; then
        read -r a b c <<<"$counts"
        if [ "$a" = x ]; then p=$b f=$c; else p=$((a - b)) f=$b; fi
        passed=$((passed + p)) failed=$((failed + f))
        result="$result, $p passed, $f failed"
    fi
    printf '%-16s %9s %9s  %s\n' "$name" "$(fmt "$wall")" "$(fmt "$cpu")" "$result"
done
total=$((($(date +%s%N) - run_started) / 1000000))
printf '%-16s %9s\n' total "$(fmt "$total")"
if [ ${#failed_steps[@]} -gt 0 ]; then
    echo "failed steps: ${failed_steps[*]}"
fi
echo "ci: $passed passed, $failed failed"
[ ${#failed_steps[@]} -eq 0 ]

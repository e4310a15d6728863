#!/usr/bin/env bash
# The inner loop: builds one test target of the release build and runs it, or one suite of it,
# against a broker and a database on loopback.
#
#   bash tools/dev.sh TARGET [GTEST_FILTER [TEST ARGS...]]
#   bash tools/dev.sh device_test 'DeviceLife.*'
#   bash tools/dev.sh infra_test 'Json*' --gtest_repeat=3
#
# It configures build/ with the "release" preset (CMakePresets.json: the flags of the test
# command's release build) when build/ is not configured yet, and otherwise uses build/ as it
# is; builds TARGET alone (nice, VT_JOBS jobs, default 2); starts a Mosquitto of its own on the
# first free port from 18830 and FerretDB on 127.0.0.1:27017, or uses the FerretDB that already
# listens there; runs build/tests/TARGET with --gtest_filter=GTEST_FILTER (default: every test)
# and VT_TEST_BROKER set to its broker; and stops what it started, however it ends. The logs of
# the broker and of a FerretDB it started are in .run/dev/. Exits with the test binary's status.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/env.sh
. "$here/env.sh"
# shellcheck source=tools/services.sh
. "$here/services.sh"
cd "$VT_ROOT"

if [ $# -lt 1 ] || [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
    sed -n '2,15p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
    [ $# -ge 1 ] && exit 0 || exit 2
fi
target=$1
filter=${2:-*}
shift $(($# >= 2 ? 2 : 1))
build=build
jobs=${VT_JOBS:-2}

if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "== dev: configuring $build/ (cmake --preset release)"
    cmake --preset release >/dev/null
fi
echo "== dev: building $target"
nice -n 10 cmake --build "$build" --target "$target" -j "$jobs"
binary=$build/tests/$target
[ -x "$binary" ] || { echo "dev: no test binary $binary" >&2; exit 2; }

# Only what this script starts is stopped: the PIDs are its own.
VT_MOSQUITTO_PID= VT_FERRETDB_PID=
trap vt_stop_services EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
run=$VT_ROOT/.run/dev
mkdir -p "$run"
port=$(vt_free_port 18830)
vt_start_mosquitto "$port" "$run/mosquitto.log"
VT_REUSE_DB=1 vt_start_ferretdb "$run/ferretdb" "$run/ferretdb.log"
export VT_TEST_BROKER=tcp://127.0.0.1:$port
echo "== dev: broker $VT_TEST_BROKER, FerretDB on 127.0.0.1:27017" \
    "($([ -n "${VT_FERRETDB_PID:-}" ] && echo "started" || echo "already running"))"

echo "== dev: $binary --gtest_filter=$filter $*"
rc=0
"$binary" --gtest_filter="$filter" "$@" || rc=$?
exit "$rc"

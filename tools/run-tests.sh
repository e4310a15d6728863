#!/usr/bin/env bash
# Everything a fresh machine needs to run all tests: set-up, two builds (plain, and with
# AddressSanitizer and UndefinedBehaviorSanitizer), a broker and a database on loopback, CTest,
# then every fuzz target for a short while (tools/fuzz.sh; VT_FUZZ_SECONDS per target).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/env.sh"
. "$here/services.sh"

bash "$here/setup.sh"
cd "$VT_ROOT"

jobs=${VT_JOBS:-$(nproc)}
echo "== build (release)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
echo "== build (sanitizers)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVT_SANITIZE=ON -DVT_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"

run=$(mktemp -d /tmp/vt-run-XXXXXX)
trap 'vt_stop_services; rm -rf "$run"' EXIT
vt_start_mosquitto 18830 "$run/mosquitto.log"
vt_start_ferretdb "$run/ferretdb" "$run/ferretdb.log"
export VT_TEST_BROKER=tcp://127.0.0.1:18830

echo "== tests (release)"
ctest --test-dir build --output-on-failure --no-tests=error -j 2
echo "== tests (sanitizers)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure --no-tests=error -j 2
echo "== fuzz (${VT_FUZZ_SECONDS:-20} s per target)"
bash "$here/fuzz.sh" "${VT_FUZZ_SECONDS:-20}"

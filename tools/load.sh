#!/usr/bin/env bash
# The load tool with the database it needs: builds bench/load_tool (release), starts FerretDB
# on 127.0.0.1:27017 (or uses the one already there), and runs the tool with the arguments
# given, e.g.  bash tools/load.sh --devices 500 --push-rates 1000,2000
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/env.sh"
. "$here/services.sh"

bash "$here/setup.sh"
cd "$VT_ROOT"
build=${VT_LOAD_BUILD:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target load_tool

run=$VT_ROOT/.run/load
rm -rf "$run" && mkdir -p "$run"
trap vt_stop_services EXIT INT TERM
VT_REUSE_DB=1 vt_start_ferretdb "$run/ferretdb" "$run/ferretdb.log"
"$build"/bench/load_tool "$@"

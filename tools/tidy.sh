#!/usr/bin/env bash
# clang-tidy-14 over the service's own sources with the checks of .clang-tidy, using the
# compile commands of a configured build folder. Fails on any finding.
#
#   bash tools/tidy.sh [build-folder]        # default build (configured by the release build)
#
# Environment: VT_JOBS files checked at once (default 2).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/env.sh"
cd "$VT_ROOT"
build=${1:-build}
[ -f "$build/compile_commands.json" ] || { echo "tidy: no $build/compile_commands.json (configure first)" >&2; exit 1; }
command -v clang-tidy-14 >/dev/null || { echo "tidy: clang-tidy-14 is missing (bash tools/setup.sh)" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
git ls-files -z 'client/*.cpp' 'infra/*.cpp' 'db/*.cpp' 'metrics/*.cpp' main.cpp |
    xargs -0 -P "${VT_JOBS:-2}" -n 1 clang-tidy-14 -p "$build" --quiet >"$out" 2>&1 || status=$?
# Only the findings: clang-tidy's count of the warnings it suppressed goes to the same stream.
grep -E '(warning|error): ' "$out" | sort -u || true
if [ "$status" -ne 0 ]; then
    echo "tidy: findings above (checks in .clang-tidy)"
    exit 1
fi
echo "tidy: no findings"

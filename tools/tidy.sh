#!/usr/bin/env bash
# clang-tidy-14 over the service's own sources with the checks of .clang-tidy, using the
# compile commands of a configured build folder. Fails on any finding.
#
#   bash tools/tidy.sh [build-folder]        # default build (configured by the release build)
#
# Environment: VT_JOBS files checked at once (default 2); VT_TIDY_CACHE the folder of the keys
# of files found clean (default ~/.cache/vantreltessel/tidy).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/env.sh"
cd "$VT_ROOT"
build=${1:-build}
[ -f "$build/compile_commands.json" ] || { echo "tidy: no $build/compile_commands.json (configure first)" >&2; exit 1; }
command -v clang-tidy-14 >/dev/null || { echo "tidy: clang-tidy-14 is missing (bash tools/setup.sh)" >&2; exit 1; }
# A file found clean is not checked again until something it depends on changes: its key
# (tools/tidy_keys.py) is kept in the cache folder.
cache=${VT_TIDY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vantreltessel/tidy}
mkdir -p "$cache"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
mapfile -d '' files < <(git ls-files -z 'client/*.cpp' 'infra/*.cpp' 'db/*.cpp' 'metrics/*.cpp' main.cpp)
todo=()
while read -r key file; do
    [ "$key" != - ] && [ -e "$cache/$key" ] && continue
    todo+=("$key" "$file")
done < <(python3 "$here/tidy_keys.py" "$build" "$VT_ROOT" "${files[@]}")
echo "tidy: ${#files[@]} files, $((${#files[@]} - ${#todo[@]} / 2)) of them unchanged since found clean"
# check_one KEY FILE: clang-tidy on FILE; a clean file's KEY goes into the cache.
check_one() {
    clang-tidy-14 -p "$build" --quiet "$2" >>"$out" 2>&1 || return 1
    [ "$1" = - ] || touch "$cache/$1"
}
export -f check_one
export build out cache
status=0
if [ ${#todo[@]} -gt 0 ]; then
    printf '%s\0' "${todo[@]}" | xargs -0 -P "${VT_JOBS:-2}" -n 2 bash -c 'check_one "$@"' _ || status=$?
fi
# Only the findings: clang-tidy's count of the warnings it suppressed goes to the same stream.
grep -E '(warning|error): ' "$out" | sort -u || true
if [ "$status" -ne 0 ]; then
    echo "tidy: findings above (checks in .clang-tidy)"
    exit 1
fi
echo "tidy: no findings"

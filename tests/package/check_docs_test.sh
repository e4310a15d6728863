#!/usr/bin/env bash
# The documentation check catches each fault it is meant to catch: every case below spoils a
# copy of packaging/ in one way and expects check_docs.py to fail naming the problem. The
# unspoilt copy must pass.
#   check_docs_test.sh PACKAGING_DIR
set -euo pipefail
src=$(cd "${1:?usage: check_docs_test.sh PACKAGING_DIR}" && pwd)
checker=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/check_docs.py
work=$(mktemp -d /tmp/vt-check-docs-XXXXXX)
trap 'rm -rf "$work"' EXIT

# file | sed program applied to it | text the checker must print
cases=(
  'vantreltessel.8|/^\.B mqtt\\-key\\-file$/d|key mqtt-key-file is not an item of CONFIGURATION'
  'vantreltessel.8|s/^\.B metrics\\-listen$/.B metrics/|key metrics-listen is not an item of CONFIGURATION'
  'vantreltessel.8|s/^\.B \\-\\-version$/.B \\-\\-vers/|flag --version of help.txt is not an item of OPTIONS'
  'vantreltessel.8|s/^\.SH SIGNALS$/.SH SIGNAL HANDLING/|no section SIGNALS'
  'vantreltessel.8|s/^\.SH FILES$/.SH FILES\n.XY undefined/|man: troff: <standard input>'
  'help.txt|s/--help /--dry-run /|flag --dry-run of help.txt is not an item of OPTIONS'
  'vantreltessel.conf.commented|/"ca-file"/d|keys missing ['"'"'ca-file'"'"'], unexpected []'
  'vantreltessel.conf.commented|s/"mongo-url"/"mongo-uri"/|unexpected ['"'"'mongo-uri'"'"']'
  'vantreltessel.conf.commented|s/"version": "1"/"version": 1/|key version holds int, not a text'
  'vantreltessel.conf.commented|s/"broker": "tcp:\/\/127.0.0.1:1883",/"broker": "tcp:\/\/127.0.0.1:1883"/|not JSON without its comments'
  'vantreltessel.conf.commented|/^# A full MongoDB connection string/,/^  "mongo-url"/{/^#/d}|key mongo-url has no comment above it'
)

run_case() {
    rm -rf "$work/p" && cp -r "$src" "$work/p"
    [ -z "$1" ] || sed -i -e "$2" "$work/p/$1"
    python3 "$checker" "$work/p" >"$work/out" 2>&1
}

failed=0 passed=0
if run_case "" ""; then
    passed=$((passed + 1))
else
    echo "FAIL: the unchanged files do not pass:"; cat "$work/out"; failed=$((failed + 1))
fi
for c in "${cases[@]}"; do
    IFS='|' read -r file program expect <<<"$c"
    if sed -e "$program" "$src/$file" | cmp -s - "$src/$file"; then
        echo "FAIL: '$program' changes nothing in $file: the case is stale"
        failed=$((failed + 1))
        continue
    fi
    if run_case "$file" "$program"; then
        echo "FAIL: '$program' on $file passed the check"; failed=$((failed + 1))
    elif ! grep -qF -- "$expect" "$work/out"; then
        echo "FAIL: '$program' on $file: expected '$expect' in:"; cat "$work/out"; failed=$((failed + 1))
    else
        passed=$((passed + 1))
    fi
done
echo "check_docs cases: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

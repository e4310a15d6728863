#!/usr/bin/env bash
# The Debian package end to end, as root: lintian, dpkg -i, the installed files, the unit's
# exposure, the installed service run as its own user against a platform simulator, a broker
# and a database on loopback (traced, and the trace checked against the unit's sandbox), then
# dpkg -r and dpkg -P.
#
#   bash tests/package/install_test.sh [PACKAGE.deb]
#
# Without a .deb it builds one with tools/package.sh (VT_BUILD is honoured there). The
# simulator is VT_SIM_BIN, or platform-sim of VT_BUILD (else build-package), built if missing.
# VT_PKGTEST_WAIT: seconds to wait for the first device state (default 60).
# Refuses to run where the package or the user vantreltessel already exists: it installs and
# purges both. Cleans up everything it started or made, also on failure.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=tools/env.sh
. "$root/tools/env.sh"
# shellcheck source=tools/services.sh
. "$root/tools/services.sh"

pkg=vantreltessel
svc_user=vantreltessel
unit=/lib/systemd/system/vantreltessel.service
template=/lib/systemd/system/vantreltessel@.service
max_exposure=2.9
# Lintian warnings this package accepts, with the reason in docs/operations.md ("Lintian").
accepted_warnings=(
  'non-standard-file-perm 0640 != 0644 [etc/vantreltessel.conf]'
)

passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok: $*"; }
bad() { failed=$((failed + 1)); echo "FAIL: $*"; }
# A failure after which nothing below makes sense.
fatal() { bad "$*"; summary; exit 1; }
summarized=0
summary() { summarized=1; echo "$passed passed, $failed failed"; }
elapsed() { echo "$((SECONDS - start))s"; }
start=$SECONDS

[ "$(id -u)" -eq 0 ] || { echo "install_test: run as root (it installs a package)" >&2; exit 2; }
for tool in dpkg dpkg-query lintian systemd-analyze mosquitto mosquitto_sub runuser strace \
            python3 gzip getent; do
    command -v "$tool" >/dev/null || { echo "install_test: $tool is missing (bash tools/setup.sh)" >&2; exit 2; }
done
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -qv 'not-installed'; then
    echo "install_test: $pkg is installed here already; this test would remove it" >&2; exit 2
fi
if getent passwd "$svc_user" >/dev/null || getent group "$svc_user" >/dev/null; then
    echo "install_test: user or group $svc_user exists already; this test would delete it" >&2
    exit 2
fi

# dpkg, waiting up to 5 minutes for its lock while another apt or dpkg holds it.
dpkg_locked() {
    local log=$1 deadline=$((SECONDS + 300)) rc
    shift
    while :; do
        rc=0
        dpkg "$@" >"$log" 2>&1 || rc=$?
        [ "$rc" -ne 0 ] && grep -q 'lock was locked by another process' "$log" &&
            [ "$SECONDS" -lt "$deadline" ] || return "$rc"
        sleep 1
    done
}

run=$(mktemp -d /tmp/vt-pkgtest-XXXXXX)
installed=0 service_pid='' svc_proc='' sub_pid='' sim_pid='' mosquitto_conf=''
cleanup() {
    local rc=$?
    set +e
    if [ "$rc" -ne 0 ] && [ "$summarized" = 0 ]; then
        bad "stopped by an unexpected failure (exit $rc)"
        summary
    fi
    [ -n "$svc_proc" ] && kill -KILL "$svc_proc" 2>/dev/null
    [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null
    [ -n "$sub_pid" ] && kill "$sub_pid" 2>/dev/null
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
    vt_stop_services
    [ -n "$mosquitto_conf" ] && rm -f "$mosquitto_conf"
    # The user did not exist before the test: every process of it is one the test started.
    for p in $(pgrep -u "$svc_user" 2>/dev/null); do kill -KILL "$p"; done
    [ "$installed" = 1 ] && { dpkg_locked "$run/dpkg-cleanup.log" -P "$pkg" || true; }
    # They did not exist before the test: whatever a failed purge left goes.
    getent passwd "$svc_user" >/dev/null && userdel "$svc_user" 2>/dev/null
    getent group "$svc_user" >/dev/null && groupdel "$svc_user" 2>/dev/null
    rm -rf "$run"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the package --------------------------------------------------------------------------
if [ $# -ge 1 ]; then
    deb=$(realpath "$1")
else
    echo "== building the package"
    deb=$(bash "$root/tools/package.sh") || fatal "tools/package.sh failed"
fi
[ -f "$deb" ] || fatal "no package at $deb"
echo "== package $deb ($(elapsed))"
version=$(dpkg-deb -f "$deb" Version)

# --- lintian: no error, no warning that is not accepted -----------------------------------
# Exit 0: nothing at error level, 1: errors found, anything else: lintian itself failed.
lint_rc=0
lintian --display-info "$deb" >"$run/lintian.txt" 2>"$run/lintian.err" || lint_rc=$?
grep -v 'running with root privileges is not recommended' "$run/lintian.err" >&2 || true
sed 's/^/  lintian: /' "$run/lintian.txt"
errors=$(grep -c '^E: ' "$run/lintian.txt" || true)
if [ "$lint_rc" -gt 1 ]; then
    bad "lintian failed (exit $lint_rc)"
elif [ "$errors" -eq 0 ] && [ "$lint_rc" -eq 0 ]; then
    ok "lintian reports no error"
else
    bad "lintian reports $errors error(s) (exit $lint_rc)"
fi
unaccepted=0
while IFS= read -r line; do
    tag=${line#"W: $pkg: "}
    accepted=0
    for a in "${accepted_warnings[@]}"; do [ "$tag" = "$a" ] && accepted=1; done
    [ "$accepted" = 1 ] || { unaccepted=$((unaccepted + 1)); echo "  unaccepted warning: $tag"; }
done < <(grep '^W: ' "$run/lintian.txt" || true)
[ "$unaccepted" -eq 0 ] && ok "lintian warnings are all accepted ones" ||
    bad "lintian: $unaccepted warning(s) not accepted"

# --- dpkg -i and what it installed ---------------------------------------------------------
echo "== dpkg -i ($(elapsed))"
installed=1
dpkg_locked "$run/dpkg-i.log" -i "$deb" || { cat "$run/dpkg-i.log"; fatal "dpkg -i failed"; }
ok "dpkg -i"

# path | type (f: file, l: link) | mode | owner | group
files=(
  "/usr/bin/vantreltessel|f|755|root|root"
  "/etc/vantreltessel.conf|f|640|root|$svc_user"
  "$unit|f|644|root|root"
  "$template|f|644|root|root"
  "/usr/share/man/man8/vantreltessel.8.gz|f|644|root|root"
  "/usr/share/doc/vantreltessel/copyright|f|644|root|root"
  "/usr/share/doc/vantreltessel/changelog.gz|f|644|root|root"
  "/usr/share/doc/vantreltessel/vantreltessel.conf.commented|f|644|root|root"
  "/usr/share/vantreltessel/grafana-dashboard.json|f|644|root|root"
  "/usr/share/vantreltessel/prometheus-alerts.yml|f|644|root|root"
  "/etc/systemd/system/multi-user.target.wants/vantreltessel.service|l|777|root|root"
)
for entry in "${files[@]}"; do
    IFS='|' read -r path type mode owner group <<<"$entry"
    if [ "$type" = l ] && [ ! -L "$path" ]; then bad "$path is not a symbolic link"; continue; fi
    if [ "$type" = f ] && { [ -L "$path" ] || [ ! -f "$path" ]; }; then bad "$path is not a file"; continue; fi
    got=$(stat -c '%a %U %G' "$path")
    [ "$got" = "$mode $owner $group" ] && ok "$path $got" || bad "$path is '$got', expected '$mode $owner $group'"
done
[ "$(readlink /etc/systemd/system/multi-user.target.wants/vantreltessel.service)" = "$unit" ] &&
    ok "the unit is enabled (multi-user.target wants it)" || bad "the enable link does not point to $unit"
# Who can read the configuration: the service's user can, another unprivileged user cannot.
runuser -u "$svc_user" -- cat /etc/vantreltessel.conf >/dev/null 2>&1 &&
    ok "$svc_user can read /etc/vantreltessel.conf" || bad "$svc_user cannot read /etc/vantreltessel.conf"
runuser -u nobody -- cat /etc/vantreltessel.conf >/dev/null 2>&1 &&
    bad "nobody can read /etc/vantreltessel.conf" || ok "nobody cannot read /etc/vantreltessel.conf"
dpkg-query -W -f='${Conffiles}\n' "$pkg" | grep -q '^ /etc/vantreltessel.conf ' &&
    ok "/etc/vantreltessel.conf is a conffile" || bad "/etc/vantreltessel.conf is not a conffile"
gzip -t /usr/share/man/man8/vantreltessel.8.gz && [ "$(man -w vantreltessel 2>/dev/null)" = /usr/share/man/man8/vantreltessel.8.gz ] &&
    ok "man finds vantreltessel(8)" || bad "man does not find vantreltessel(8)"
grep -v '^[[:space:]]*#' /usr/share/doc/vantreltessel/vantreltessel.conf.commented |
    cmp -s - /etc/vantreltessel.conf && python3 -m json.tool /etc/vantreltessel.conf >/dev/null &&
    ok "the configuration is JSON, the commented one without its comments" ||
    bad "/etc/vantreltessel.conf is not the commented configuration without comments, or not JSON"

# The system user: its own group, no home folder, no login shell.
IFS=: read -r _ _ uid gid _ home shell < <(getent passwd "$svc_user") || fatal "no user $svc_user"
group_gid=$(getent group "$svc_user" | cut -d: -f3)
sys_uid_max=$(sed -n 's/^SYS_UID_MAX[[:space:]]*//p' /etc/login.defs); sys_uid_max=${sys_uid_max:-999}
[ "$uid" -le "$sys_uid_max" ] && ok "user $svc_user is a system user (uid $uid)" || bad "uid $uid is not a system uid"
[ -n "$group_gid" ] && [ "$gid" = "$group_gid" ] && ok "primary group is $svc_user" ||
    bad "primary group gid $gid is not that of group $svc_user ($group_gid)"
[ "$shell" = /usr/sbin/nologin ] && ok "login shell $shell" || bad "login shell is $shell"
[ ! -e "$home" ] && ok "no home folder ($home)" || bad "home folder $home exists"

out=$(/usr/bin/vantreltessel --version) && [ "$out" = "vantreltessel $version" ] &&
    ok "--version prints '$out'" || bad "--version printed '$out', package version $version"

# Installed again over itself: postinst runs as for an upgrade and keeps user and modes.
dpkg_locked "$run/dpkg-i2.log" -i "$deb" && ok "dpkg -i over the installed package" ||
    { cat "$run/dpkg-i2.log"; bad "dpkg -i over the installed package failed"; }
[ "$(stat -c '%a %U %G' /etc/vantreltessel.conf) $(id -u "$svc_user")" = "640 root $svc_user $uid" ] &&
    ok "after it: configuration 640 root $svc_user, same user" ||
    bad "after it: $(stat -c '%a %U %G' /etc/vantreltessel.conf), uid $(id -u "$svc_user") (was $uid)"

# --- the units ----------------------------------------------------------------------------
# The template is rated as an instance of it; it must differ from the unit only in its file.
for u in "$unit" "$template"; do
    name=$(basename "$u")
    rated=$u
    if [ "$u" = "$template" ]; then
        rated=$run/vantreltessel@site.service
        cp "$u" "$rated"
        name=vantreltessel@site.service
    fi
    systemd-analyze security --offline=true "$rated" >"$run/security.txt" 2>&1 || true
    figure=$(sed -n "s/.*Overall exposure level for $name: \([0-9.]*\).*/\1/p" "$run/security.txt")
    if [ -z "$figure" ]; then
        cat "$run/security.txt"; bad "systemd-analyze security printed no exposure figure for $name"
    elif awk -v f="$figure" -v m="$max_exposure" 'BEGIN { exit !(f <= m) }'; then
        ok "exposure $figure (at most $max_exposure): $(grep 'Overall exposure' "$run/security.txt")"
    else
        grep '✗' "$run/security.txt"; bad "exposure of $name $figure is above $max_exposure"
    fi
    if systemd-analyze verify "$rated" >"$run/verify.txt" 2>&1; then
        ok "systemd-analyze verify $name"
    else
        cat "$run/verify.txt"; bad "systemd-analyze verify $name"
    fi
done
diff <(grep -v '^#' "$unit" | sed 's|/etc/vantreltessel\.conf|/etc/vantreltessel/%i.conf|g; s|^\(Description=.*\)$|\1, site %i|') \
     <(grep -v '^#' "$template") >"$run/template.diff" &&
    ok "the template differs from the unit only in its configuration file" ||
    { cat "$run/template.diff"; bad "the template differs from the unit"; }

# --- the installed service, as its user, against a platform, a broker and a database ------
echo "== services on loopback ($(elapsed))"
# A port below the kernel's range for outgoing connections (32768 and up), which a connection's
# own end may hold without listening.
free_port() {
    local p
    for _ in $(seq 1 50); do
        p=$(shuf -i 20000-32767 -n 1)
        vt_port_open "$p" || { echo "$p"; return 0; }
    done
    return 1
}
sim=${VT_SIM_BIN:-}
if [ -z "$sim" ]; then
    build=${VT_BUILD:-build-package}
    case $build in /*) ;; *) build=$root/$build ;; esac
    sim=$build/tools/sim/platform-sim
    if [ ! -x "$sim" ]; then
        echo "== building platform-sim in $build"
        cmake -S "$root" -B "$build" -DVT_SIM=ON >/dev/null && cmake --build "$build" -j "${VT_JOBS:-$(nproc)}" \
            --target platform-sim >/dev/null || fatal "could not build platform-sim"
    fi
fi
[ -x "$sim" ] || fatal "no platform simulator at $sim"

broker_port=$(free_port) && sim_port=$(free_port) || fatal "no free port"
vt_start_mosquitto "$broker_port" "$run/mosquitto.log" || fatal "mosquitto did not start"
# The configuration file that vt_start_mosquitto made for it, removed at the end.
mosquitto_conf=$(tr '\0' '\n' <"/proc/$VT_MOSQUITTO_PID/cmdline" | sed -n '3p')
case $mosquitto_conf in /tmp/vt-mosquitto-*.conf) ;; *) mosquitto_conf= ;; esac
VT_REUSE_DB=1 vt_start_ferretdb "$run/ferretdb" "$run/ferretdb.log" || fatal "FerretDB did not start"
"$sim" --port "$sim_port" --make-pki "$run/pki" --user pkgtest --password pkgtest-secret \
    --devices 3 >"$run/platform.log" 2>&1 &
sim_pid=$!
vt_wait_port "$sim_port" || { cat "$run/platform.log"; fatal "platform-sim did not start"; }

# What the service reads sits in a folder of its group; the trace is written by the service's user.
svc=$run/svc
install -d -m 0750 -o root -g "$svc_user" "$svc"
install -d -m 0700 -o "$svc_user" -g "$svc_user" "$svc/trace"
install -m 0644 "$run/pki/ca.pem" "$svc/ca.pem"
chmod 0711 "$run"
install -m 0640 -o root -g "$svc_user" /dev/stdin "$svc/vantreltessel.conf" <<CONF
{
  "version": "1",
  "user": "pkgtest",
  "password": "pkgtest-secret",
  "api-url-base": "https://127.0.0.1:$sim_port",
  "ws-url": "wss://127.0.0.1:$sim_port/wss/",
  "broker": "tcp://127.0.0.1:$broker_port",
  "reboot-user": "admin",
  "reboot-password": "pkgtest-reboot",
  "ca-file": "$svc/ca.pem"
}
CONF

# The observer gets a retained probe as soon as its subscriptions are in place, then the first
# device state: -C 2. The service starts only once the probe has come.
wait=${VT_PKGTEST_WAIT:-60}
mosquitto_pub -h 127.0.0.1 -p "$broker_port" -t vt-pkgtest/probe -r -m ready ||
    fatal "could not publish to the broker"
mosquitto_sub -h 127.0.0.1 -p "$broker_port" -v -t vt-pkgtest/probe -t vantrel/device/state \
    -C 2 -W "$wait" >"$run/observed.txt" 2>"$run/sub.err" &
sub_pid=$!
for _ in $(seq 1 100); do grep -qs '^vt-pkgtest/probe ready$' "$run/observed.txt" && break; sleep 0.1; done
grep -q '^vt-pkgtest/probe ready$' "$run/observed.txt" || fatal "the observer did not subscribe within 10 s"

echo "== vantreltessel as $svc_user, traced ($(elapsed))"
runuser -u "$svc_user" -- strace -f -qq -o "$svc/trace/trace" \
    /usr/bin/vantreltessel --config "$svc/vantreltessel.conf" >"$run/service.log" 2>&1 &
service_pid=$!

# The service's own process (strace's child), and the user it runs as.
svc_proc=
for _ in $(seq 1 100); do
    svc_proc=$(pgrep -u "$svc_user" -x vantreltessel | head -1 || true)
    [ -n "$svc_proc" ] && break
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
done
if [ -n "$svc_proc" ]; then
    ok "the service runs as $(ps -o user= -p "$svc_proc")"
else
    cat "$run/service.log"; fatal "no vantreltessel process of user $svc_user"
fi

if wait "$sub_pid"; then
    sub_pid=
    sed -n 's|^vantrel/device/state ||p' "$run/observed.txt" >"$run/state.json"
    if python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); sys.exit(not s["DeviceID"].startswith("dev-"))' \
            "$run/state.json" 2>/dev/null; then
        ok "device state published on vantrel/device/state ($(elapsed)): $(head -c 160 "$run/state.json")"
    else
        bad "what came on vantrel/device/state is not a device state: $(head -c 300 "$run/observed.txt")"
    fi
else
    sub_pid=
    bad "no device state on vantrel/device/state within ${wait}s: $(cat "$run/sub.err")"
    echo "-- service log"; tail -n 30 "$run/service.log"
    echo "-- platform log"; tail -n 10 "$run/platform.log"
fi

# Stop as systemd does: SIGTERM to the service's process. strace and runuser end with it.
kill -TERM "$svc_proc"
for _ in $(seq 1 100); do kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$service_pid" 2>/dev/null; then
    bad "the service did not stop within 10 s of SIGTERM"
    # Every process of the user is the test's (the user is new): strace waits for all of them.
    for p in $(pgrep -u "$svc_user"); do kill -KILL "$p" 2>/dev/null || true; done
else
    ok "the service stopped on SIGTERM"
fi
wait "$service_pid" 2>/dev/null || true
service_pid='' svc_proc=''

if python3 "$here/sandbox_check.py" "$unit" "$svc/trace/trace" >"$run/sandbox.txt" 2>&1; then
    ok "$(tail -n 1 "$run/sandbox.txt")"
else
    sed 's/^/  /' "$run/sandbox.txt"; bad "the traced run needs what the unit forbids"
fi

# --- dpkg -r: program gone, configuration and user kept ------------------------------------
echo "== dpkg -r ($(elapsed))"
dpkg_locked "$run/dpkg-r.log" -r "$pkg" && ok "dpkg -r" || { cat "$run/dpkg-r.log"; bad "dpkg -r failed"; }
[ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)" = "deinstall ok config-files" ] &&
    ok "dpkg keeps the configuration files" || bad "status after dpkg -r: $(dpkg-query -W -f='${Status}' "$pkg" 2>&1)"
for path in /usr/bin/vantreltessel "$unit" "$template" /usr/share/man/man8/vantreltessel.8.gz; do
    [ ! -e "$path" ] && ok "removed: $path" || bad "still there after dpkg -r: $path"
done
# As with debhelper's scripts: the unit is masked, and whether it was enabled is remembered
# (the wants link stays) until the purge.
[ "$(readlink /etc/systemd/system/vantreltessel.service)" = /dev/null ] &&
    ok "the unit is masked" || bad "the unit is not masked after dpkg -r"
[ "$(stat -c '%a %U %G' /etc/vantreltessel.conf 2>&1)" = "640 root $svc_user" ] &&
    ok "kept: /etc/vantreltessel.conf 640 root $svc_user" || bad "/etc/vantreltessel.conf after dpkg -r: $(stat -c '%a %U %G' /etc/vantreltessel.conf 2>&1)"
getent passwd "$svc_user" >/dev/null && ok "kept: user $svc_user" || bad "user $svc_user gone after dpkg -r"
getent group "$svc_user" >/dev/null && ok "kept: group $svc_user" || bad "group $svc_user gone after dpkg -r"

# --- dpkg -P: configuration, user, group and the unit's state gone -------------------------
echo "== dpkg -P ($(elapsed))"
dpkg_locked "$run/dpkg-p.log" -P "$pkg" && ok "dpkg -P" || { cat "$run/dpkg-p.log"; bad "dpkg -P failed"; }
[ -z "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -v not-installed)" ] &&
    ok "dpkg knows the package no more" || bad "status after dpkg -P: $(dpkg-query -W -f='${Status}' "$pkg")"
installed=0
[ ! -e /etc/vantreltessel.conf ] && ok "removed: /etc/vantreltessel.conf" || bad "/etc/vantreltessel.conf left after purge"
! getent passwd "$svc_user" >/dev/null && ok "removed: user $svc_user" || bad "user $svc_user left after purge"
! getent group "$svc_user" >/dev/null && ok "removed: group $svc_user" || bad "group $svc_user left after purge"
left=$(find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
            /var/lib/systemd/deb-systemd-helper-masked -name 'vantreltessel*' 2>/dev/null || true)
[ -z "$left" ] && ok "no systemd state of the unit left" || bad "left after purge: $left"

echo "== done in $(elapsed)"
summary
[ "$failed" -eq 0 ]

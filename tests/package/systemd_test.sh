#!/usr/bin/env bash
# The package's units under a real systemd, as root: a Debian 12 container booted with
# systemd-nspawn, the package installed in it with dpkg, and the units started, frozen, stopped
# and refused by systemd itself, against a broker, two platform simulators and FerretDB that
# the test starts on the host's loopback (the container shares the host's network).
#
#   bash tests/package/systemd_test.sh [PACKAGE.deb]
#
# What it shows:
#   - `systemctl start` returns once the service sent READY=1 (the unit is active then), and
#     every device's state comes on the broker; `journalctl -u` holds the service's lines;
#   - the platform password comes from an encrypted credential (systemd-creds encrypt,
#     LoadCredentialEncrypted=), named in the configuration by password-credential;
#   - a main process frozen with SIGSTOP is killed by the watchdog (a drop-in sets
#     WatchdogSec=4s) and restarted (NRestarts goes up), and states flow again;
#   - `systemctl reload` applies a changed metrics-listen: the service's "[reload] applied"
#     line in the journal (ExecReload= returns before the reload is done), the new address
#     answers and the old does not, and the unit stays active with the same main process;
#   - `systemctl stop` ends within 5 s, exit status 0, with every device's offline notice;
#   - a configuration that fails --check-config leaves the unit failed, the reason in the
#     journal, and it is not restarted;
#   - the sandbox: inside the running service's mount namespace, as its user, nothing outside
#     what the unit allows can be written, and its /tmp is its own;
#   - two instances of the template unit side by side, each with its own configuration,
#     platform, devices and database.
#
# Without a .deb it builds one with tools/package.sh (VT_BUILD is honoured there). The
# simulator is VT_SIM_BIN, or platform-sim of VT_BUILD (else build-package), built if missing.
# The container's root is a debootstrap'd Debian 12 (minbase, systemd, dbus and the package's
# dependencies) kept in VT_SYSTEMD_ROOT (default /var/cache/vantreltessel/bookworm-systemd):
# made on the first run from the Debian archive the host's apt uses (about 90 s), reused after.
# The container runs on a throw-away overlay of it (--volatile=overlay), so every run starts
# from the same root. Nothing but that set-up leaves loopback.
# Skipped (exit 0, with a line) when not run as root. Cleans up everything it started or made,
# also on failure: the container is powered off (its PID 1 killed if that hangs) and its
# cgroups removed, deepest first.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
    echo "systemd_test: skipped: booting a container with systemd needs root"
    exit 0
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=tools/env.sh
. "$root/tools/env.sh"
# shellcheck source=tools/services.sh
. "$root/tools/services.sh"
for tool in debootstrap systemd-nspawn nsenter mosquitto mosquitto_sub mosquitto_pub python3 \
            dpkg-deb chroot; do
    command -v "$tool" >/dev/null ||
        { echo "systemd_test: $tool is missing (bash tools/setup.sh)" >&2; exit 2; }
done

ct_root=${VT_SYSTEMD_ROOT:-/var/cache/vantreltessel/bookworm-systemd}
ct_name=vt-systemd-$$
unit=vantreltessel.service
devices=3

passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok: $*"; }
bad() { failed=$((failed + 1)); echo "FAIL: $*"; }
fatal() { bad "$*"; summary; exit 1; }
summarized=0
summary() { summarized=1; echo "systemd: $passed passed, $failed failed"; }
start=$SECONDS
elapsed() { echo "$((SECONDS - start))s"; }
ms() { echo $(($(date +%s%N) / 1000000)); }

run=$(mktemp -d /tmp/vt-systemd-XXXXXX)
chmod 0711 "$run"
nspawn_pid='' ct_pid='' sub_pid='' sim_pids=() mosquitto_conf=''

# --- clean-up ------------------------------------------------------------------------------
cgroup_dirs() { echo "/sys/fs/cgroup/systemd/$ct_name /sys/fs/cgroup/unified/$ct_name"; }
stop_container() {
    [ -n "$nspawn_pid" ] || return 0
    if [ -n "$ct_pid" ] && kill -0 "$ct_pid" 2>/dev/null; then
        timeout 10 nsenter -t "$ct_pid" -a systemctl poweroff >/dev/null 2>&1 || true
    fi
    local i
    for i in $(seq 1 150); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$nspawn_pid" 2>/dev/null; then
        echo "the container did not power off within 15 s: its PID 1 is killed"
        [ -n "$ct_pid" ] && kill -KILL "$ct_pid" 2>/dev/null
        for i in $(seq 1 50); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$nspawn_pid" 2>/dev/null
    fi
    wait "$nspawn_pid" 2>/dev/null || true
    nspawn_pid='' ct_pid=''
}
remove_cgroups() {
    local dir p
    for dir in $(cgroup_dirs); do
        [ -d "$dir" ] || continue
        # Whatever is left in them was started by the container.
        for p in $(find "$dir" -name cgroup.procs -exec cat {} + 2>/dev/null); do
            kill -KILL "$p" 2>/dev/null
        done
        for _ in $(seq 1 50); do
            find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null
            [ -d "$dir" ] || break
            sleep 0.1
        done
        if [ -d "$dir" ]; then echo "could not remove the cgroup $dir"; fi
    done
    return 0
}
cleanup() {
    local rc=$?
    set +e
    if [ "$rc" -ne 0 ] && [ "$summarized" = 0 ]; then
        bad "stopped by an unexpected failure (exit $rc)"
        summary
    fi
    stop_container
    remove_cgroups
    [ -n "$sub_pid" ] && kill "$sub_pid" 2>/dev/null
    for p in "${sim_pids[@]}"; do kill "$p" 2>/dev/null; done
    vt_stop_services
    [ -n "$mosquitto_conf" ] && rm -f "$mosquitto_conf"
    rm -rf "$run"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# wait_for SECONDS COMMAND...: runs COMMAND every 0.2 s until it succeeds or the time is up.
wait_for() {
    local deadline=$(($(ms) + $1 * 1000))
    shift
    while :; do
        "$@" && return 0
        [ "$(ms)" -lt "$deadline" ] || return 1
        sleep 0.2
    done
}

# --- the package and the simulator ----------------------------------------------------------
if [ $# -ge 1 ]; then
    deb=$(realpath "$1")
else
    echo "== building the package"
    deb=$(bash "$root/tools/package.sh") || fatal "tools/package.sh failed"
fi
[ -f "$deb" ] || fatal "no package at $deb"
echo "== package $deb ($(elapsed))"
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

# --- set-up: the container's root -----------------------------------------------------------
# The package's dependencies, without versions or alternatives (the first of each is taken).
deb_depends() {
    dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g' |
        grep -v '^$'
}
# The Debian archive of the host's apt (deb822 or one-line form).
host_mirror() {
    local m
    m=$(sed -n 's/^URIs:[[:space:]]*\(http[^ ]*debian\/\{0,1\}\)$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1)
    [ -n "$m" ] || m=$(sed -n 's/^deb[[:space:]]\+\(http[^ ]*debian\/\{0,1\}\)[[:space:]]\+bookworm[[:space:]].*/\1/p' \
                          /etc/apt/sources.list 2>/dev/null | head -1)
    echo "${m:-http://deb.debian.org/debian}"
}
# Packages of the container besides the package's own dependencies: the init, its bus, and
# what the test runs inside (systemd-creds comes with systemd).
ct_packages=(systemd dbus ca-certificates)
if [ ! -f "$ct_root/.vt-root" ]; then
    echo "== set-up: debootstrap of Debian 12 into $ct_root (about 90 s, once)"
    rm -rf "$ct_root.tmp"
    mkdir -p "$(dirname "$ct_root")"
    include=$(printf '%s,' "${ct_packages[@]}" $(deb_depends))
    debootstrap --variant=minbase --include="${include%,}" bookworm "$ct_root.tmp" "$(host_mirror)" \
        >"$run/debootstrap.log" 2>&1 || { tail -n 20 "$run/debootstrap.log"; fatal "debootstrap failed"; }
    touch "$ct_root.tmp/.vt-root"
    rm -rf "$ct_root"
    mv "$ct_root.tmp" "$ct_root"
fi
# A package built later may depend on more: the root gets what it lacks (set-up, once).
missing=()
for p in "${ct_packages[@]}" $(deb_depends); do
    chroot "$ct_root" dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
        missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "== set-up: installing ${missing[*]} into $ct_root"
    cp /etc/resolv.conf "$ct_root/etc/resolv.conf"
    chroot "$ct_root" env DEBIAN_FRONTEND=noninteractive sh -c \
        "apt-get update -qq && apt-get install -y -qq --no-install-recommends $*" _ "${missing[@]}" \
        >"$run/apt.log" 2>&1 || { tail -n 20 "$run/apt.log"; fatal "could not install ${missing[*]} into the root"; }
fi
ok "container root $ct_root ($(du -sm "$ct_root" | cut -f1) MB, $(elapsed))"

# --- services on the host's loopback ----------------------------------------------------------
free_port() {
    local p
    for _ in $(seq 1 50); do
        p=$(shuf -i 20000-32767 -n 1)
        vt_port_open "$p" || { echo "$p"; return 0; }
    done
    return 1
}
broker_port=$(free_port) || fatal "no free port"
vt_start_mosquitto "$broker_port" "$run/mosquitto.log" || fatal "mosquitto did not start"
mosquitto_conf=$(tr '\0' '\n' <"/proc/$VT_MOSQUITTO_PID/cmdline" | sed -n '3p')
case $mosquitto_conf in /tmp/vt-mosquitto-*.conf) ;; *) mosquitto_conf= ;; esac
VT_REUSE_DB=1 vt_start_ferretdb "$run/ferretdb" "$run/ferretdb.log" || fatal "FerretDB did not start"
# Three platforms: the single unit's (devices dev-*) and one per template instance (a-*, b-*).
declare -A sim_port=()
for site in main a b; do
    sim_port[$site]=$(free_port) || fatal "no free port"
    prefix=dev-
    [ "$site" = main ] || prefix=$site-
    "$sim" --port "${sim_port[$site]}" --make-pki "$run/pki-$site" --user "user-$site" \
        --password "secret-$site" --devices "$devices" --id-prefix "$prefix" >"$run/platform-$site.log" 2>&1 &
    sim_pids+=($!)
    vt_wait_port "${sim_port[$site]}" || { cat "$run/platform-$site.log"; fatal "platform-sim ($site) did not start"; }
done

# Each site's metrics address, with the probes (the container shares the host's loopback).
declare -A metrics_port=()
for site in main a b; do metrics_port[$site]=$(free_port) || fatal "no free port"; done
# probe SITE PATH: "STATUS BODY" of GET PATH on the site's metrics address.
probe() {
    /usr/bin/python3 - "${metrics_port[$1]}" "$2" <<'PY'
import sys, urllib.error, urllib.request
try:
    r = urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}{sys.argv[2]}", timeout=5)
    print(r.status, r.read().decode().strip())
except urllib.error.HTTPError as e:
    print(e.code, e.read().decode().strip())
except OSError as e:
    print(0, e)
PY
}

# Everything the broker carries under vantrel/device/, one line each, for the whole test.
mosquitto_pub -h 127.0.0.1 -p "$broker_port" -t vt-systemd/probe -r -m ready || fatal "could not publish"
mosquitto_sub -h 127.0.0.1 -p "$broker_port" -v -t vt-systemd/probe -t 'vantrel/device/#' \
    >"$run/observed.txt" 2>"$run/sub.err" &
sub_pid=$!
wait_for 10 grep -qs '^vt-systemd/probe ready$' "$run/observed.txt" || fatal "the observer did not subscribe"

# mark: the number of lines observed so far. ids_on TOPIC MARK: the sorted device ids of the
# messages on TOPIC after MARK, one per line.
mark() { wc -l <"$run/observed.txt"; }
ids_on() {
    tail -n +"$(($2 + 1))" "$run/observed.txt" | sed -n "s|^$1 ||p" | python3 -c '
import json, sys
ids = set()
for line in sys.stdin:
    try:
        ids.add(json.loads(line)["DeviceID"])
    except (ValueError, KeyError, TypeError):
        pass
print("\n".join(sorted(ids)))'
}
expected_ids() { for i in $(seq 1 "$devices"); do printf '%s%04d\n' "$1" "$i"; done; }
# has_all TOPIC MARK PREFIX: every device of the platform PREFIX came on TOPIC after MARK.
has_all() { [ "$(ids_on "$1" "$2" | grep "^$3" || true)" = "$(expected_ids "$3")" ]; }

# --- boot ---------------------------------------------------------------------------------
echo "== booting the container $ct_name ($(elapsed))"
for dir in $(cgroup_dirs); do mkdir "$dir" || fatal "cannot make the cgroup $dir"; done
(
    for dir in $(cgroup_dirs); do echo "$BASHPID" >"$dir/cgroup.procs"; done
    exec systemd-nspawn -q -D "$ct_root" -M "$ct_name" -b --register=no --keep-unit \
        --console=read-only --volatile=overlay --bind-ro="$deb:/root/pkg.deb"
) >"$run/container.log" 2>&1 &
nspawn_pid=$!
boot_started=$(ms)
find_init() {
    local p
    for p in $(pgrep -P "$nspawn_pid"); do
        grep -qE '^NSpid:[[:space:]]+[0-9]+[[:space:]]+1$' "/proc/$p/status" 2>/dev/null && { ct_pid=$p; return 0; }
    done
    return 1
}
wait_for 30 find_init || { tail -n 20 "$run/container.log"; fatal "no PID 1 of the container"; }
wait_for 30 test -S "/proc/$ct_pid/root/run/systemd/private" ||
    { tail -n 20 "$run/container.log"; fatal "systemd in the container did not come up"; }
# in_ct COMMAND...: runs COMMAND in the container, as root, with a plain environment.
in_ct() { nsenter -t "$ct_pid" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"; }
system_up() { local s; s=$(in_ct systemctl is-system-running 2>/dev/null || true); [ "$s" = running ] || [ "$s" = degraded ]; }
wait_for 60 system_up || fatal "the container's system is $(in_ct systemctl is-system-running 2>&1)"
ok "the container booted: system $(in_ct systemctl is-system-running 2>&1 || true) after $(($(ms) - boot_started)) ms"

# show UNIT PROPERTY: one property of a unit.
show() { in_ct systemctl show -P "$2" "$1"; }
journal() { in_ct journalctl --no-pager -o cat -u "$1"; }
# put PATH MODE [OWNER]: writes standard input to PATH in the container.
put() {
    in_ct install -D -m "$2" -o "${3:-root}" -g "${4:-root}" /dev/stdin "$1"
}

# --- the package ----------------------------------------------------------------------------
# The package starts its unit when systemd runs; here it must not, until it is configured for
# the test's loopback services (the installed configuration names a platform elsewhere).
printf '#!/bin/sh\nexit 101\n' | put /usr/sbin/policy-rc.d 0755
in_ct dpkg -i /root/pkg.deb >"$run/dpkg.log" 2>&1 || { cat "$run/dpkg.log"; fatal "dpkg -i in the container failed"; }
in_ct rm -f /usr/sbin/policy-rc.d
ok "dpkg -i in the container"
for u in vantreltessel.service vantreltessel@.service; do
    in_ct test -f "/lib/systemd/system/$u" && ok "installed: /lib/systemd/system/$u" || bad "not installed: $u"
done
[ "$(show "$unit" UnitFileState)" = enabled ] && ok "$unit is enabled" || bad "$unit is $(show "$unit" UnitFileState)"
[ "$(show "$unit" ActiveState)" = inactive ] || bad "$unit was started by the installation"

# configure SITE FILE [PASSWORD MEMBER]: the service's configuration for the platform SITE; its
# password in the file unless a member that names where it comes from is given.
configure() {
    local site=$1 file=$2
    local password=${3:-"\"password\": \"secret-$site\""}
    in_ct install -d -m 0755 /etc/vantreltessel
    put "/etc/vantreltessel/ca-$site.pem" 0644 <"$run/pki-$site/ca.pem"
    put "$file" 0640 root vantreltessel <<CONF
{
  "user": "user-$site",
  $password,
  "api-url-base": "https://127.0.0.1:${sim_port[$site]}",
  "ws-url": "wss://127.0.0.1:${sim_port[$site]}/wss/",
  "ca-file": "/etc/vantreltessel/ca-$site.pem",
  "broker": "tcp://127.0.0.1:$broker_port",
  "reboot-password": "reboot-$site",
  "mongo-url": "mongodb://127.0.0.1:27017/vt_systemd_${site}_$$?serverSelectionTimeoutMS=2000",
  "metrics-listen": "127.0.0.1:${metrics_port[$site]}"
}
CONF
}
# The single unit's platform password is an encrypted credential: encrypted in the container
# with its host key, handed to the service by LoadCredentialEncrypted= in a drop-in, named in
# the configuration by password-credential.
in_ct install -d -m 0700 /etc/credstore.encrypted
printf 'secret-main' | in_ct systemd-creds encrypt --name=platform-password - \
    /etc/credstore.encrypted/vantreltessel-platform-password 2>"$run/creds.err" ||
    { cat "$run/creds.err"; fatal "systemd-creds encrypt failed"; }
in_ct grep -q secret-main /etc/credstore.encrypted/vantreltessel-platform-password &&
    bad "the encrypted credential holds the password in clear" ||
    ok "the platform password is encrypted with systemd-creds (the file does not hold it)"
put "/etc/systemd/system/$unit.d/credentials.conf" 0644 <<'DROPIN'
[Service]
LoadCredentialEncrypted=platform-password:/etc/credstore.encrypted/vantreltessel-platform-password
DROPIN
in_ct systemctl daemon-reload
configure main /etc/vantreltessel.conf '"password-credential": "platform-password"'

# --- start: READY=1, then states --------------------------------------------------------------
echo "== systemctl start $unit ($(elapsed))"
m=$(mark)
t0=$(ms)
in_ct systemctl start "$unit" || bad "systemctl start failed: $(journal "$unit" | tail -n 20)"
start_ms=$(($(ms) - t0))
# A notify unit is "activating" until the service sends READY=1: active when the start returns
# means the start waited for it.
state="$(show "$unit" ActiveState)/$(show "$unit" SubState)"
[ "$state" = active/running ] && [ "$(show "$unit" Type)" = notify ] &&
    ok "systemctl start returned after READY=1 ($start_ms ms; the unit is $state)" ||
    bad "after systemctl start the unit is $state (type $(show "$unit" Type))"
if wait_for 60 has_all vantrel/device/state "$m" dev-; then
    ok "every device's state on the broker $(($(ms) - t0)) ms after the start: $(ids_on vantrel/device/state "$m" | tr '\n' ' ')"
else
    bad "device states seen: $(ids_on vantrel/device/state "$m" | tr '\n' ' ')"
    journal "$unit" | tail -n 30
fi
ready='200 {"ready":true,"notReady":[],"devices":3,"linked":3}'
is_ready() { [ "$(probe main /readyz)" = "$ready" ]; }
wait_for 30 is_ready && ok "GET /readyz: $ready" || bad "GET /readyz: $(probe main /readyz)"
[ "$(probe main /healthz)" = '200 {"alive":true}' ] && ok "GET /healthz: $(probe main /healthz)" ||
    bad "GET /healthz: $(probe main /healthz)"
journal "$unit" >"$run/journal-main.txt"
grep -q 'websocket connnected!' "$run/journal-main.txt" &&
    ok "journalctl -u $unit shows the service's lines ($(grep -c . "$run/journal-main.txt") lines, e.g. 'websocket connnected!')" ||
    { cat "$run/journal-main.txt"; bad "journalctl -u $unit lacks the service's lines"; }
grep -q 'secret-main' "$run/journal-main.txt" && bad "the platform password is in the journal" ||
    ok "the platform password is not in the journal"
grep '^POST .*user-main' "$run/platform-main.log" | grep -q 'secret-main' &&
    ok "the login carried the password of the credential (the platform accepts no other)" ||
    bad "no login at the platform: $(head -c 300 "$run/platform-main.log")"
main_pid=$(show "$unit" MainPID)
[ "$(in_ct stat -c %U "/proc/$main_pid")" = vantreltessel ] &&
    ok "the service runs as vantreltessel" || bad "the service runs as $(in_ct stat -c %U "/proc/$main_pid")"

# --- the sandbox ----------------------------------------------------------------------------
# In the running service's own mount namespace and as its user: every place outside what the
# unit allows refuses a write; /tmp and /var/tmp take it, but they are the service's own
# (PrivateTmp=). /dev/shm is the system's (the store's driver keeps its counters there): what
# the service's user leaves in it goes when the unit stops (RemoveIPC=).
svc_uid=$(in_ct id -u vantreltessel) svc_gid=$(in_ct id -g vantreltessel)
as_service() { in_ct nsenter -t "$main_pid" -m -S "$svc_uid" -G "$svc_gid" -- "$@"; }
for dir in /etc /etc/vantreltessel /usr/bin /var/lib /var/log /root /home /run /opt /srv; do
    if as_service sh -c "echo x >$dir/vt-sandbox-probe" 2>"$run/probe.err"; then
        bad "the service could write $dir/vt-sandbox-probe"
        in_ct rm -f "$dir/vt-sandbox-probe"
    else
        ok "sandbox: no write to $dir ($(sed -n 's/.*: \([^:]*\)$/\1/p' "$run/probe.err" | head -1))"
    fi
done
for dir in /tmp /var/tmp; do
    if as_service sh -c "echo x >$dir/vt-sandbox-probe" && ! in_ct test -e "$dir/vt-sandbox-probe"; then
        ok "sandbox: $dir takes a write, which the system's $dir does not see"
    else
        bad "sandbox: $dir is not private to the service"
        in_ct rm -f "$dir/vt-sandbox-probe"
    fi
done
as_service sh -c 'echo x >/dev/shm/vt-sandbox-probe' || bad "sandbox: no write to /dev/shm"
as_service test -r /etc/vantreltessel.conf && ok "sandbox: the configuration is readable" ||
    bad "sandbox: the service cannot read its configuration"

# --- reload -----------------------------------------------------------------------------------
echo "== systemctl reload $unit ($(elapsed))"
old_port=${metrics_port[main]}
new_port=$(free_port) || fatal "no free port"
pid_before=$(show "$unit" MainPID)
cursor=$(in_ct journalctl --no-pager -n 0 --show-cursor -u "$unit" | sed -n 's/^-- cursor: //p')
in_ct sed -i "s|\"metrics-listen\": \"127.0.0.1:$old_port\"|\"metrics-listen\": \"127.0.0.1:$new_port\"|" \
    /etc/vantreltessel.conf
in_ct systemctl reload "$unit" && ok "systemctl reload returned" || bad "systemctl reload failed"
reloaded() {
    in_ct journalctl --no-pager -o cat -u "$unit" --after-cursor="$cursor" |
        grep -q ' \[reload\] applied: metrics-listen$'
}
# (Told, not checked: whether systemd 252 held `systemctl reload` until READY=1.)
reloaded && echo "the applied line was in the journal when systemctl reload returned" ||
    echo "systemctl reload returned before the applied line"
if wait_for 10 reloaded; then
    ok "the journal says what the reload applied: [reload] applied: metrics-listen"
else
    in_ct journalctl --no-pager -o cat -u "$unit" --after-cursor="$cursor"
    bad "no '[reload] applied: metrics-listen' line within 10 s of systemctl reload"
fi
metrics_port[main]=$new_port
[ "$(probe main /healthz)" = '200 {"alive":true}' ] &&
    ok "the new metrics address answers after the reload: $(probe main /healthz)" ||
    bad "the new metrics address: $(probe main /healthz)"
metrics_port[old]=$old_port
case $(probe old /healthz) in
    0\ *) ok "the old metrics address no longer answers" ;;
    *) bad "the old metrics address still answers: $(probe old /healthz)" ;;
esac
[ "$(show "$unit" ActiveState) $(show "$unit" MainPID)" = "active $pid_before" ] &&
    ok "the unit is active with the same main process ($pid_before) after the reload" ||
    bad "after the reload: $(show "$unit" ActiveState), main pid $pid_before -> $(show "$unit" MainPID)"

# --- the watchdog -----------------------------------------------------------------------------
echo "== watchdog ($(elapsed))"
put "/etc/systemd/system/$unit.d/watchdog.conf" 0644 <<'DROPIN'
[Service]
WatchdogSec=4s
RestartSec=1s
DROPIN
in_ct systemctl daemon-reload
in_ct systemctl restart "$unit" || bad "restart with the watchdog drop-in failed"
[ "$(show "$unit" WatchdogUSec)" = 4s ] && ok "drop-in: WatchdogSec=4s" || bad "WatchdogUSec is $(show "$unit" WatchdogUSec)"
restarts=$(show "$unit" NRestarts)
frozen=$(show "$unit" MainPID)
m=$(mark)
in_ct sh -c "kill -STOP $frozen"
t0=$(ms)
restarted() { [ "$(show "$unit" NRestarts)" -gt "$restarts" ] && [ "$(show "$unit" ActiveState)" = active ]; }
if wait_for 30 restarted; then
    ok "a frozen main process was killed by the watchdog and restarted after $(($(ms) - t0)) ms (NRestarts $restarts -> $(show "$unit" NRestarts), main pid $frozen -> $(show "$unit" MainPID))"
else
    bad "no restart within 30 s of the freeze: NRestarts $(show "$unit" NRestarts), $(show "$unit" ActiveState)"
    in_ct sh -c "kill -CONT $frozen" 2>/dev/null || true
fi
journal "$unit" | grep -q 'Watchdog timeout' && ok "the journal names the watchdog time-out: $(journal "$unit" | grep -m1 'Watchdog timeout')" ||
    bad "no watchdog time-out in the journal"
if wait_for 60 has_all vantrel/device/state "$m" dev-; then
    ok "states flow again after the restart ($(($(ms) - t0)) ms after the freeze)"
else
    bad "after the restart, states of: $(ids_on vantrel/device/state "$m" | tr '\n' ' ')"
fi
in_ct rm -f "/etc/systemd/system/$unit.d/watchdog.conf"
in_ct systemctl daemon-reload

# --- stop -------------------------------------------------------------------------------------
echo "== systemctl stop $unit ($(elapsed))"
m=$(mark)
t0=$(ms)
in_ct systemctl stop "$unit" || bad "systemctl stop failed"
stop_ms=$(($(ms) - t0))
[ "$stop_ms" -le 5000 ] && ok "systemctl stop returned after $stop_ms ms" || bad "systemctl stop took $stop_ms ms"
result="$(show "$unit" Result) $(show "$unit" ExecMainCode) $(show "$unit" ExecMainStatus)"
# ExecMainCode 1 is CLD_EXITED: the process exited by itself, with the status after it.
[ "$result" = "success 1 0" ] && ok "the service exited with status 0 (Result=success)" ||
    bad "after the stop: Result, ExecMainCode, ExecMainStatus = $result"
if wait_for 5 has_all vantrel/device/offline "$m" dev-; then
    ok "every device's offline notice on the broker: $(ids_on vantrel/device/offline "$m" | tr '\n' ' ')"
else
    bad "offline notices of: $(ids_on vantrel/device/offline "$m" | tr '\n' ' ')"
fi
in_ct test -e /dev/shm/vt-sandbox-probe && bad "what the service wrote in /dev/shm outlived it" ||
    ok "sandbox: what the service wrote in /dev/shm went with it (RemoveIPC)"

# --- a configuration that fails the check ---------------------------------------------------------
echo "== a configuration refused by --check-config ($(elapsed))"
in_ct cp /etc/vantreltessel.conf /root/good.conf
in_ct sed -i 's|"broker": "[^"]*"|"broker": "ftp://127.0.0.1:1"|' /etc/vantreltessel.conf
in_ct systemctl reset-failed "$unit" 2>/dev/null || true
cursor=$(in_ct journalctl --no-pager -n 0 --show-cursor -u "$unit" | sed -n 's/^-- cursor: //p')
in_ct systemctl start "$unit" 2>/dev/null && bad "systemctl start succeeded with a refused configuration"
# The restart pause is 5 s: a unit that restarted would be "activating" again by then.
sleep 7
state="$(show "$unit" ActiveState) $(show "$unit" NRestarts)"
[ "$state" = "failed 0" ] && ok "the unit stays failed, not restarted, 7 s after the refused start ($(show "$unit" Result))" ||
    bad "7 s after a refused start: ActiveState NRestarts = $state"
in_ct journalctl --no-pager -o cat -u "$unit" --after-cursor="$cursor" >"$run/journal-refused.txt"
grep -q '/etc/vantreltessel.conf: error: broker: ' "$run/journal-refused.txt" &&
    ok "the journal gives the reason: $(grep -m1 'error: broker' "$run/journal-refused.txt")" ||
    { cat "$run/journal-refused.txt"; bad "the reason is not in the journal"; }
[ "$(grep -c 'error: broker' "$run/journal-refused.txt")" -eq 1 ] && ok "the check ran once" ||
    bad "the check ran $(grep -c 'error: broker' "$run/journal-refused.txt") times"
in_ct cp /root/good.conf /etc/vantreltessel.conf
in_ct systemctl reset-failed "$unit"

# --- two sites: the template unit -------------------------------------------------------------
echo "== two instances of vantreltessel@.service ($(elapsed))"
configure a /etc/vantreltessel/a.conf
configure b /etc/vantreltessel/b.conf
m=$(mark)
t0=$(ms)
in_ct systemctl start vantreltessel@a.service vantreltessel@b.service ||
    bad "systemctl start of both instances failed"
for site in a b; do
    u=vantreltessel@$site.service
    [ "$(show "$u" ActiveState)" = active ] && ok "$u is active" || bad "$u is $(show "$u" ActiveState)"
    if wait_for 60 has_all vantrel/device/state "$m" "$site-"; then
        ok "$u: every state of its platform's devices on the broker"
    else
        bad "$u: states of $(ids_on vantrel/device/state "$m" | tr '\n' ' ')"
        journal "$u" | tail -n 20
    fi
    # Each instance logged in at its own platform only.
    other=a
    [ "$site" = a ] && other=b
    grep -q "user-$site" "$run/platform-$site.log" && ! grep -q "user-$other" "$run/platform-$site.log" &&
        ok "$u logged in at its own platform only" || bad "$u: logins of the platform $site: $(grep -c user- "$run/platform-$site.log")"
    journal "$u" | grep -q "websocket connnected!" && ok "journalctl -u $u shows the instance's lines" ||
        bad "journalctl -u $u lacks the instance's lines"
done
ids_on vantrel/device/state "$m" | grep -q '^dev-' && bad "a device of the single unit's platform came from an instance"
m=$(mark)
in_ct systemctl stop vantreltessel@a.service vantreltessel@b.service
for site in a b; do
    u=vantreltessel@$site.service
    [ "$(show "$u" Result) $(show "$u" ExecMainStatus)" = "success 0" ] && ok "$u stopped with status 0" ||
        bad "$u: $(show "$u" Result) $(show "$u" ExecMainStatus)"
    wait_for 5 has_all vantrel/device/offline "$m" "$site-" && ok "$u: every device's offline notice" ||
        bad "$u: offline notices of $(ids_on vantrel/device/offline "$m" | tr '\n' ' ')"
done

echo "== powering the container off ($(elapsed))"
stop_container
remove_cgroups
ok "the container is off and its cgroups are gone"
echo "== done in $(elapsed)"
summary
[ "$failed" -eq 0 ]

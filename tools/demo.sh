#!/usr/bin/env bash
# The bridge end to end on one machine: a broker, a database and the platform simulator on
# loopback, and the service in the foreground. Ctrl-C stops everything.
# VT_DEMO_DEVICES sets how many devices the platform lists (3 by default); VT_DEMO_PUSH_EVERY
# how often, in seconds, the platform pushes a change of dev-0001's projector over the event
# stream (10 by default); VT_DEMO_BUILD the build folder (build by default).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/env.sh"
. "$here/services.sh"

bash "$here/setup.sh"
cd "$VT_ROOT"
build=${VT_DEMO_BUILD:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target vantreltessel platform-sim

run=$VT_ROOT/.run/demo
rm -rf "$run" && mkdir -p "$run"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    vt_stop_services
}
trap cleanup EXIT INT TERM

broker_port=${VT_DEMO_BROKER_PORT:-18831}
sim_port=${VT_DEMO_PLATFORM_PORT:-18443}
vt_start_mosquitto "$broker_port" "$run/mosquitto.log"
VT_REUSE_DB=1 vt_start_ferretdb "$run/ferretdb" "$run/ferretdb.log"

# Tokens of 110 seconds: the service refreshes them every 10 seconds, so the demo shows it.
"$build"/tools/sim/platform-sim --port "$sim_port" --make-pki "$run/pki" --expire 110 \
    --user demo --password demo-secret --devices "${VT_DEMO_DEVICES:-3}" \
    --push-every "${VT_DEMO_PUSH_EVERY:-10}" >"$run/platform.log" 2>&1 &
pids+=($!)
vt_wait_port "$sim_port"

cat >"$run/vantreltessel.conf" <<CONF
{
  "version": "1",
  "user": "demo",
  "password": "demo-secret",
  "api-url-base": "https://127.0.0.1:$sim_port",
  "ws-url": "wss://127.0.0.1:$sim_port/wss/",
  "broker": "tcp://127.0.0.1:$broker_port",
  "reboot-user": "admin",
  "reboot-password": "demo-reboot",
  "ca-file": "$run/pki/ca.pem"
}
CONF

# Prefixes each line with a label and the time it was read, so that a change pushed by the
# platform ("[platform ...] WS push ...") can be followed to its state on the broker.
stamp() {
    local line
    while IFS= read -r line; do printf '[%s %s] %s\n' "$1" "$(date +%T.%3N)" "$line"; done
}

# What the maker's server would see on the broker.
mosquitto_sub -h 127.0.0.1 -p "$broker_port" -v -t 'vantrel/#' | stamp broker &
pids+=($!)
tail -n +1 -F "$run/platform.log" 2>/dev/null | stamp platform &
pids+=($!)

# The maker's server answers every device's request for its scenario list, so that the
# devices stop waiting for one and a pushed change reaches the broker at once.
answer_scenarios() {
    local payload id
    local cfg='{"sTags":"demo","active":"s1","standby":"s9","scenarios":{'
    cfg+='"s1":{"id":"s1","standby":false,"name":"Teaching"},'
    cfg+='"s2":{"id":"s2","standby":false,"name":"Lecture"},'
    cfg+='"s9":{"id":"s9","standby":true,"name":"Off"}}}'
    mosquitto_sub -h 127.0.0.1 -p "$broker_port" -t vantrel/3rd/device/request/scenario/list |
        while IFS= read -r payload; do
            id=$(sed -n 's/.*"DeviceID":"\([^"\\]*\)".*/\1/p' <<<"$payload")
            [[ -n $id ]] || continue
            mosquitto_pub -h 127.0.0.1 -p "$broker_port" -t "vantrel/srv/scenario/response/$id" \
                -m "$cfg"
        done
}
answer_scenarios &
pids+=($!)

# A few calls of the maker's server once the devices are up: the device's configuration (the
# bridge asks the platform with a signed request), a new camera and the list of sub-devices.
# The answers show on "vantrel/device/rpc/response".
server_calls() {
    local dev=dev-0001 topic
    topic=vantrel/srv/rpc/request/$dev
    sleep "${VT_DEMO_CALLS_AFTER:-8}"
    echo "== the server calls config/list, iot/new and iot/list on $dev"
    mosquitto_pub -h 127.0.0.1 -p "$broker_port" -t "$topic" \
        -m '{"action":"config/list","uuid":"demo-1"}'
    mosquitto_pub -h 127.0.0.1 -p "$broker_port" -t "$topic" \
        -m '{"action":"iot/new","uuid":"demo-2","param":{"class":"camera","device":{"name":"Door camera"}}}'
    mosquitto_pub -h 127.0.0.1 -p "$broker_port" -t "$topic" \
        -m '{"action":"iot/list","uuid":"demo-3"}'
}
server_calls &
pids+=($!)

echo "== platform simulator https://127.0.0.1:$sim_port, broker 127.0.0.1:$broker_port"
echo "== vantreltessel --config $run/vantreltessel.conf   (Ctrl-C to stop)"
"$build"/vantreltessel --config "$run/vantreltessel.conf"

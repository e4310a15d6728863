# Starts and stops the broker and the database that the tests and the demo use, on loopback.
# Sourced by run-tests.sh and demo.sh; needs env.sh first.

# vt_start_mosquitto PORT LOGFILE: a broker on 127.0.0.1:PORT, anonymous, no persistence.
vt_start_mosquitto() {
    local port=$1 log=$2 conf
    conf=$(mktemp /tmp/vt-mosquitto-XXXXXX.conf)
    VT_MOSQUITTO_CONF=$conf
    printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stdout\nlog_type error\nlog_type warning\nlog_type notice\nmax_queued_messages 10000\n' "$port" >"$conf"
    mosquitto -c "$conf" >"$log" 2>&1 &
    VT_MOSQUITTO_PID=$!
    # The port open and the process alive: not another broker that held the port already.
    vt_wait_port "$port" && sleep 0.2 && kill -0 "$VT_MOSQUITTO_PID" 2>/dev/null ||
        { echo "mosquitto did not start:"; cat "$log"; return 1; }
}

# vt_start_ferretdb DATADIR LOGFILE: FerretDB with its SQLite backend on 127.0.0.1:27017,
# the address the service's database client is fixed to.
vt_start_ferretdb() {
    local dir=$1 log=$2
    mkdir -p "$dir/data" "$dir/state"
    if vt_port_open 27017; then
        if [ "${VT_REUSE_DB:-0}" = 1 ]; then
            echo "using the database that already listens on 127.0.0.1:27017"
            return 0
        fi
        echo "something already listens on 127.0.0.1:27017; stop it first (or set VT_REUSE_DB=1)" >&2
        return 1
    fi
    # GOGC=400: fewer collections of the server's Go runtime. On a small machine under load its
    # collector otherwise takes the CPU in bursts, which shows as delays of the bridge.
    GOGC=${GOGC:-400} DO_NOT_TRACK=1 "$FERRETDB_BIN" --handler=sqlite --sqlite-url="file:$dir/data/" \
        --listen-addr=127.0.0.1:27017 --state-dir="$dir/state" --telemetry=disable \
        --log-level=warn >"$log" 2>&1 &
    VT_FERRETDB_PID=$!
    vt_wait_port 27017 || { echo "FerretDB did not start:"; cat "$log"; return 1; }
}

vt_port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# vt_free_port PORT: PORT when nothing listens on it, else the next port above it that is free.
vt_free_port() {
    local port=$1
    while vt_port_open "$port"; do port=$((port + 1)); done
    echo "$port"
}

vt_wait_port() {
    local i
    for i in $(seq 1 100); do
        vt_port_open "$1" && return 0
        sleep 0.1
    done
    return 1
}

# Stops what vt_start_mosquitto and vt_start_ferretdb started, and waits for those only.
vt_stop_services() {
    local p
    for p in ${VT_MOSQUITTO_PID:-} ${VT_FERRETDB_PID:-}; do
        { kill "$p" && wait "$p"; } 2>/dev/null || true
    done
    [ -z "${VT_MOSQUITTO_CONF:-}" ] || rm -f "$VT_MOSQUITTO_CONF"
    VT_MOSQUITTO_PID= VT_FERRETDB_PID= VT_MOSQUITTO_CONF=
    return 0
}

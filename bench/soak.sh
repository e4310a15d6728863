#!/usr/bin/env bash
# The soak benchmark: 500 devices for an hour at 500 changes per second, an `iot/list` every two
# seconds, and every 10 minutes one fault in turn: the broker restarted, the event stream dropped,
# the store frozen for 25 s. The bridge's memory, threads and descriptors are
# noted every minute and must stay flat. Takes about an hour; not part of CI.
#   bash bench/soak.sh [--devices N] [--soak MINUTES] [--soak-rate R] [--fault-every MINUTES]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exec bash "$here/../tools/load.sh" --devices 500 --soak 60 --soak-rate 500 --fault-every 10 "$@"

#!/usr/bin/env bash
# The soak benchmark: 500 devices for an hour at 500 changes per second, the broker restarted and
# the event stream dropped every 10 minutes; the bridge's memory, threads and descriptors are
# noted every minute and must stay flat. Takes about an hour; not part of CI.
#   bash bench/soak.sh [--devices N] [--soak MINUTES] [--soak-rate R] [--fault-every MINUTES]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exec bash "$here/../tools/load.sh" --devices 500 --soak 60 --soak-rate 500 --fault-every 10 "$@"

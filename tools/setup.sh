#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need. Idempotent:
# packages already present and a FerretDB binary already built are kept.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/env.sh
. "$here/env.sh"

packages=(
  libboost1.81-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libpaho-mqttpp-dev libpaho-mqtt-dev libmongoc-dev libbson-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mosquitto mosquitto-clients ninja-build cmake g++ pkg-config openssl ccache
  ca-certificates util-linux procps
  # the Debian package (tools/package.sh) and its tests (tests/package): dpkg-shlibdeps and
  # dpkg-buildflags, lintian, systemd-analyze, man, strace; sd_notify for the service
  dpkg-dev lintian adduser systemd man-db strace python3 libsystemd-dev
  # the units under a real systemd (tests/package/systemd_test.sh): a container's root and
  # systemd-nspawn to boot it
  debootstrap systemd-container
  # checks of the metrics endpoint's text format; promtool for the alerting rules
  python3-prometheus-client prometheus
  # the fuzz targets (tools/fuzz.sh): clang with libFuzzer and the sanitizers' runtimes
  clang-14 libclang-rt-14-dev
  # the formatting and static checks of the test command (tools/run-tests.sh, tools/tidy.sh)
  clang-format-14 clang-tidy-14
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -x "$FERRETDB_BIN" ]; then
    echo "setup: building FerretDB $FERRETDB_VERSION into $FERRETDB_DIR"
    # A plain `go install` of the module builds a binary that refuses to start: it needs the
    # version file that FerretDB's own build writes. So the module's source is fetched, the file
    # written, and the command built from there.
    src=$(GOFLAGS=-mod=mod go mod download -json "github.com/FerretDB/FerretDB@$FERRETDB_VERSION" |
          sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p')
    [ -d "$src" ] || { echo "setup: FerretDB source not found" >&2; exit 1; }
    work=$(mktemp -d /tmp/vt-ferretdb-XXXXXX)
    cp -r "$src/." "$work/" && chmod -R u+w "$work"
    echo "$FERRETDB_VERSION" >"$work/build/version/version.txt"
    mkdir -p "$FERRETDB_DIR"
    (cd "$work" && GOFLAGS="-mod=mod -buildvcs=false" go build -o "$FERRETDB_BIN" ./cmd/ferretdb)
    rm -rf "$work"
fi
# Rebuilt when its sources change: the binary carries the hash of the folder it was built from.
mochi_src="$VT_ROOT/tools/brokers/mochi"
mochi_hash=$(cat "$mochi_src/main.go" "$mochi_src/go.mod" "$mochi_src/go.sum" | sha256sum | cut -c1-16)
if [ ! -x "$MOCHI_BIN" ] || [ "$(cat "$MOCHI_DIR/source.hash" 2>/dev/null)" != "$mochi_hash" ]; then
    echo "setup: building the mochi-mqtt broker into $MOCHI_DIR"
    mkdir -p "$MOCHI_DIR"
    (cd "$mochi_src" && GOFLAGS="-mod=mod -buildvcs=false" go build -o "$MOCHI_BIN" .)
    echo "$mochi_hash" >"$MOCHI_DIR/source.hash"
fi
echo "setup: done"

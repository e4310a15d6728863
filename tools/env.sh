# Shared settings of the project's scripts (sourced, not run).
VT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
FERRETDB_VERSION=v1.24.2
FERRETDB_DIR=${FERRETDB_DIR:-/opt/vantreltessel/ferretdb}
FERRETDB_BIN=$FERRETDB_DIR/ferretdb
# A second broker implementation for the interoperability test (tools/brokers/mochi).
MOCHI_DIR=${MOCHI_DIR:-/opt/vantreltessel/mochi}
MOCHI_BIN=$MOCHI_DIR/mochi-broker

# Compiles go through ccache when it is installed. Paths under the tree are rewritten relative to
# it, so that another clone of the same sources (CI's fresh clone, a work tree) hits the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$VT_ROOT}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
vt_compiler_launcher() {
    if [ -z "${VT_NO_CCACHE:-}" ] && command -v ccache >/dev/null 2>&1; then
        echo "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
    fi
}

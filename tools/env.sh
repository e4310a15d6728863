# Shared settings of the project's scripts (sourced, not run).
VT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
FERRETDB_VERSION=v1.24.2
FERRETDB_DIR=${FERRETDB_DIR:-/opt/vantreltessel/ferretdb}
FERRETDB_BIN=$FERRETDB_DIR/ferretdb

#!/usr/bin/env bash
# Builds the Debian package of the service and prints the path of the .deb (the only line on
# standard output; the build's own output goes to standard error).
#
# Without VT_BUILD: a Release build of the service alone, in build-package, compiled with
# Debian's hardening flags (dpkg-buildflags, hardening=+all).
# VT_BUILD=DIR: reuses an existing build folder of this source tree (Release, RelWithDebInfo or
# MinSizeRel, without sanitizers), to save a second compilation; only the service and the
# package's files are built there, whatever else the folder holds.
# VT_JOBS: parallel compile jobs (default: the number of cores).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/env.sh
. "$here/env.sh"

die() { echo "package: $*" >&2; exit 1; }

bash "$here/setup.sh" >&2
cd "$VT_ROOT"
jobs=${VT_JOBS:-$(nproc)}

if [ -n "${VT_BUILD:-}" ]; then
    build=$VT_BUILD
    cache=$build/CMakeCache.txt
    [ -f "$cache" ] || die "$build is not a configured build folder (no CMakeCache.txt)"
    type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$cache")
    case $type in
        Release|RelWithDebInfo|MinSizeRel) ;;
        *) die "$build is a '$type' build; the package takes Release, RelWithDebInfo or MinSizeRel" ;;
    esac
    grep -q '^VT_SANITIZE:BOOL=ON$' "$cache" && die "$build is built with sanitizers"
    # Configured again so that a folder made before the packaging rules has them.
    cmake -S . -B "$build" >&2
else
    build="build-package"
    flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVT_TESTS=OFF -DVT_BENCH=OFF \
        -DVT_SIM=OFF -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
        -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" >&2
fi

cmake --build "$build" -j "$jobs" --target vantreltessel vt_package_files >&2
rm -f "$build"/package/*.deb
(cd "$build" && cpack -G DEB) >&2

debs=("$build"/package/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || die "expected one .deb in $build/package, found: ${debs[*]}"
realpath "${debs[0]}"

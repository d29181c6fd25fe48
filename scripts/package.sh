#!/usr/bin/env bash
# Builds Rivo's Debian package from the release build (build/release/rivo_<version>_amd64.deb);
# with --install, installs it with apt (as root, or through sudo). On a first installation the
# package's scripts take the Nx credentials from RIVO_NX_USER, RIVO_NX_PASSWORD and RIVO_NX_PORT
# and Rivo's port from RIVO_PORT (8080 when unset), and start the service.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DRIVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target rivo rivo_package_files
rm -f "$build"/rivo_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb="$(ls "$build"/rivo_*.deb)"
echo "package: $deb"

if [ "${1:-}" = "--install" ]; then
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo --preserve-env=DEBIAN_FRONTEND,RIVO_NX_USER,RIVO_NX_PASSWORD,RIVO_NX_PORT,RIVO_PORT)
  fi
  # apt rather than dpkg, so that what the package depends on comes along.
  "${as_root[@]}" apt-get install -y -qq "./$deb"
fi

#!/usr/bin/env bash
# Builds the install layer for Windows with MinGW-w64 (tests/windows) and runs its tests under
# wine64, whose service control manager stands in for Windows'. scripts/test.sh calls it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh g++-mingw-w64-x86-64-posix googletest wine64
build=build/windows
cmake -S tests/windows -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/tests/windows/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)"
# A wine prefix of the build's own, made on the first run.
export WINEDEBUG=-all WINEPREFIX="$PWD/$build/wineprefix"
/usr/lib/wine/wine64 "$build/rivo_install_windows_tests.exe" --gtest_brief=1

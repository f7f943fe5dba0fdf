#!/usr/bin/env bash
# Runs the C++ suite as a Windows program:
#
#   ./scripts/test-windows.sh [GoogleTest arguments]
#
# Cross-builds GoogleTest (from Debian's sources), the core and the suite with mingw-w64, all linked
# statically, and runs the suite under wine. Installs what it needs (as root) and reuses
# build/windows, so a second run rebuilds only what changed.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

say() { printf 'test-windows: %s\n' "$*" >&2; }

source "$ROOT/scripts/apt.sh"
ensure_apt_packages g++-mingw-w64-x86-64-posix wine wine64 googletest nlohmann-json3-dev
source "$ROOT/scripts/setup.sh"   # cmake and ninja in .venv

OUT=$ROOT/build/windows
TOOLCHAIN=$ROOT/cmake/mingw-w64-x86_64.cmake
GTEST=$OUT/googletest-install
JSON=$OUT/nlohmann_json
mkdir -p "$OUT"

# Runs a quiet build step; shows its log only when it fails.
quietly() {  # <log name> <command...>
  local log="$OUT/$1.log"
  shift
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    say "failed: $* (log above, also in $log)"
    exit 1
  fi
}

gtest_version=$(dpkg-query -W -f='${Version}' googletest)
if [ "$(cat "$GTEST/.version" 2>/dev/null)" != "$gtest_version" ]; then
  say "building GoogleTest $gtest_version for Windows"
  rm -rf "$OUT/googletest" "$GTEST"
  quietly googletest cmake -S /usr/src/googletest -B "$OUT/googletest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF \
    -DCMAKE_INSTALL_PREFIX="$GTEST"
  quietly googletest cmake --build "$OUT/googletest"
  quietly googletest cmake --install "$OUT/googletest"
  echo "$gtest_version" > "$GTEST/.version"
fi

# nlohmann-json is header-only, but its Debian package config points at /usr/include, whose C
# library headers must not shadow the Windows ones: hand the build its own directory alone.
mkdir -p "$JSON/include"
ln -sfn /usr/include/nlohmann "$JSON/include/nlohmann"
cp /usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake "$JSON/"
cat > "$JSON/nlohmann_jsonConfig.cmake" <<CONFIG
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "$JSON/include")
CONFIG

say "building the C++ suite for Windows"
quietly talvik cmake -S . -B "$OUT/talvik" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
  -DTALVIK_BUILD_MODULE=OFF -DTALVIK_BUILD_TESTS=ON \
  -DGTest_DIR="$GTEST/lib/cmake/GTest" -Dnlohmann_json_DIR="$JSON"
quietly talvik cmake --build "$OUT/talvik" --target talvik_cpp_tests

export WINEPREFIX=$OUT/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  say "creating the wine prefix (the first start takes a while)"
  quietly wineprefix wine wineboot --init
fi
say "running the suite under wine"
# From inside the tree, which wine sees as drive Z:, so the suite's absolute paths resolve. Wine
# gives programs the ANSI code page 1252, as most Western installations of Windows have: a path
# read in that code page instead of as UTF-8 shows up in the tests.
wine "$OUT/talvik/talvik_cpp_tests.exe" --gtest_brief=1 "$@"

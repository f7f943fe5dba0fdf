# Sourced by the scripts that cross-build the C++ suite (test-windows.sh, test-macos.sh). The caller
# sets OUT, the build directory for one target, and defines say.
#
# quietly NAME COMMAND...: runs a build step; shows its log (OUT/NAME.log) only when it fails.
# build_googletest COMPILER CMAKE ARGS...: builds GoogleTest from Debian's sources, configured with
#   the arguments (the toolchain), once per machine: into the cache outside the tree, under a key
#   of Debian's version, COMPILER (the compiler's name and version), the arguments and the
#   toolchain file they name. Sets GTEST_DIR to the CMake package it installed.
# nlohmann_json_package: makes OUT/nlohmann_json, a CMake package of the header-only library.
source "$(dirname "${BASH_SOURCE[0]}")/apt.sh"
ensure_apt_packages googletest nlohmann-json3-dev

quietly() {
  local log="$OUT/$1.log"
  shift
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    say "failed: $* (log above, also in $log)"
    exit 1
  fi
}

# Shared by every clone on this machine, as what lies there depends only on its key.
TALVIK_CACHE=${TALVIK_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/talvik}

build_googletest() {
  local compiler=$1 version key install staging arg
  shift
  version=$(dpkg-query -W -f='${Version}' googletest)
  key=$({
    printf '%s\n' "$version" "$compiler"
    for arg in "$@"; do
      printf '%s\n' "${arg//$ROOT/.}"   # the same for every clone
      case $arg in -DCMAKE_TOOLCHAIN_FILE=*) cat "${arg#*=}" ;; esac
    done
  } | sha256sum | cut -c1-16)
  install=$TALVIK_CACHE/googletest/$key
  GTEST_DIR=$install/lib/cmake/GTest
  [ -d "$install" ] && return 0
  say "building GoogleTest $version into $install"
  mkdir -p "$TALVIK_CACHE/googletest"
  # Built aside and moved in whole: a run that stops half-way, or another clone's run building the
  # same key at the same time, leaves no half-made package under the key.
  staging=$(mktemp -d "$TALVIK_CACHE/googletest/.staging-XXXXXX")
  quietly googletest cmake -S /usr/src/googletest -B "$staging/build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF \
    -DCMAKE_INSTALL_PREFIX="$staging/install" "$@"
  quietly googletest cmake --build "$staging/build"
  quietly googletest cmake --install "$staging/build"
  mv -T "$staging/install" "$install" 2>/dev/null || [ -d "$install" ]
  rm -rf "$staging"
}

# Its Debian package config points at /usr/include, whose C library headers must not shadow the
# target's: the build gets a directory holding this library alone.
nlohmann_json_package() {
  local json="$OUT/nlohmann_json"
  mkdir -p "$json/include"
  ln -sfn /usr/include/nlohmann "$json/include/nlohmann"
  cp /usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake "$json/"
  cat > "$json/nlohmann_jsonConfig.cmake" <<CONFIG
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "$json/include")
CONFIG
}

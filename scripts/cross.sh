# Sourced by the scripts that cross-build the C++ suite (test-windows.sh, test-macos.sh). The caller
# sets OUT, the build directory for one target, and defines say.
#
# quietly NAME COMMAND...: runs a build step; shows its log (OUT/NAME.log) only when it fails.
# build_googletest CMAKE ARGS...: builds GoogleTest from Debian's sources, configured with the
#   arguments (the toolchain), into OUT/googletest-install (again only when its version changes).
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

build_googletest() {
  local install="$OUT/googletest-install" version
  version=$(dpkg-query -W -f='${Version}' googletest)
  [ "$(cat "$install/.version" 2>/dev/null)" = "$version" ] && return 0
  say "building GoogleTest $version"
  rm -rf "$OUT/googletest" "$install"
  quietly googletest cmake -S /usr/src/googletest -B "$OUT/googletest" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF \
    -DCMAKE_INSTALL_PREFIX="$install" "$@"
  quietly googletest cmake --build "$OUT/googletest"
  quietly googletest cmake --install "$OUT/googletest"
  echo "$version" > "$install/.version"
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

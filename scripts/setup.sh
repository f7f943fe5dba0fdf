#!/usr/bin/env bash
# Sets up a fresh checkout: finds Python, makes the project-local virtual environment, installs the
# build and test dependencies, builds and installs the package, builds the C++ tests. Every step is
# skipped when its inputs have not changed, so running it again is quick and quiet.
# The environment is .venv with Python 3.12 and the binding library for it (pybind11 2.x);
# TALVIK_PYTHON_VERSION=X.Y makes .venv-X.Y with Python X.Y instead, and TALVIK_PYBIND11=3 makes
# .venv-pybind11-3, which builds both extensions with pybind11 3.x (the C++ tests are the same for
# all of them).
# Source it (it exports TALVIK_PY) or run it.
set -euo pipefail
TALVIK_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$TALVIK_ROOT"

log() { printf 'setup: %s\n' "$*" >&2; }

stamp_of() { cat "$@" 2>/dev/null | sha256sum | cut -c1-16; }

source "$TALVIK_ROOT/scripts/apt.sh"
source "$TALVIK_ROOT/scripts/python.sh"
ensure_apt_packages g++ libgtest-dev nlohmann-json3-dev
# Every CMake tree that a script configures anew compiles through ccache, whose cache lies outside
# the tree: a fresh clone rebuilds from it. Set CMAKE_CXX_COMPILER_LAUNCHER= (empty) to go without.
if ensure_apt_packages ccache 2>/dev/null && command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER-ccache}
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER-$CMAKE_CXX_COMPILER_LAUNCHER}
  # Paths under the tree count as relative, so that clones in other folders share the entries.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR-$TALVIK_ROOT} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR-true}
fi

PY_VERSION=${TALVIK_PYTHON_VERSION:-3.12}
BASE_PY=$(find_python "$PY_VERSION") || {
  log "no Python $PY_VERSION found (set PYTHON=/path/to/python$PY_VERSION)"; exit 1; }
PYBIND11_MAJOR=${TALVIK_PYBIND11:-}
VENV="$TALVIK_ROOT/.venv"
[ "$PY_VERSION" = 3.12 ] || VENV="$TALVIK_ROOT/.venv-$PY_VERSION"
[ -z "$PYBIND11_MAJOR" ] || VENV="$VENV-pybind11-$PYBIND11_MAJOR"
# Each environment builds in its own directory: the CMake cache remembers which pybind11 it found.
BUILD_DIR="build/${VENV##*/.}"
if ! is_python "$PY_VERSION" "$VENV/bin/python"; then
  log "creating $(basename "$VENV") with $BASE_PY"
  rm -rf "$VENV"
  "$BASE_PY" -m venv "$VENV"
fi
export TALVIK_PY="$VENV/bin/python"
export PATH="$VENV/bin:$PATH"

deps_stamp=$( (cat requirements-dev.txt; echo "pybind11 ${PYBIND11_MAJOR:-by interpreter}") | stamp_of)
if [ "$(cat "$VENV/.deps-stamp" 2>/dev/null)" != "$deps_stamp" ]; then
  log "installing Python dependencies"
  "$TALVIK_PY" -m pip install -q --disable-pip-version-check --upgrade pip
  "$TALVIK_PY" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
  if [ -n "$PYBIND11_MAJOR" ]; then
    "$TALVIK_PY" -m pip install -q --disable-pip-version-check \
      "pybind11>=$PYBIND11_MAJOR,<$((PYBIND11_MAJOR + 1))"
  fi
  echo "$deps_stamp" > "$VENV/.deps-stamp"
fi

src_files=$(git ls-files -co --exclude-standard core module src _talvik.pyi talvik.1 CMakeLists.txt pyproject.toml README.md 2>/dev/null \
            || find core module src _talvik.pyi talvik.1 CMakeLists.txt pyproject.toml README.md -type f)
pkg_stamp=$(stamp_of $(echo "$src_files" | sort))
if [ "$(cat "$VENV/.pkg-stamp" 2>/dev/null)" != "$pkg_stamp" ]; then
  log "building and installing talvik with pybind11 $("$TALVIK_PY" -m pybind11 --version)"
  "$TALVIK_PY" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
    --config-settings=build-dir="$BUILD_DIR/{wheel_tag}" .
  # The build must have found this environment's pybind11, not another one on the machine.
  found=$(sed -n 's/^pybind11_DIR:[A-Z]*=//p' "$BUILD_DIR"/*/CMakeCache.txt | sort -u)
  [ "$found" = "$("$TALVIK_PY" -m pybind11 --cmakedir)" ] || {
    log "the build found pybind11 in '$found', not in $(basename "$VENV")"; exit 1; }
  echo "$pkg_stamp" > "$VENV/.pkg-stamp"
fi
test_stamp=$(stamp_of $(echo "$src_files" | sort) $(ls tests/cpp/* 2>/dev/null | sort))
if [ "$(cat build/cpp/.stamp 2>/dev/null)" != "$test_stamp" ]; then
  log "building the C++ tests"
  mkdir -p build
  if ! { cmake -S . -B build/cpp -G Ninja -DTALVIK_BUILD_MODULE=OFF -DTALVIK_BUILD_TESTS=ON &&
         cmake --build build/cpp; } >build/cpp-build.log 2>&1; then
    cat build/cpp-build.log >&2
    log "building the C++ tests failed (log above, also in build/cpp-build.log)"
    exit 1
  fi
  echo "$test_stamp" > build/cpp/.stamp
fi

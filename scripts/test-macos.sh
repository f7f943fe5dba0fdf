#!/usr/bin/env bash
# Checks the C++ core and suite for macOS from this Linux machine, and clang with libc++ on glibc:
#
#   ./scripts/test-macos.sh
#
# 1. Installs ziglang from PyPI into build/zig-venv. With zig's clang and libc++ it cross-builds
#    GoogleTest (from Debian's sources, once per machine: see cross.sh), the core and the whole
#    C++ suite for x86_64-macos and aarch64-macos, warnings as errors, and links them. Nothing here
#    can run a macOS program: the macOS suites are built and linked, not run.
# 2. Builds the thread-exit test with Debian's clang and libc++ and runs it here: glibc ends a
#    thread by unwinding it, which libc++ sees as a foreign exception.
# Reuses build/macos, so a second run rebuilds only what changed.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

say() { printf 'test-macos: %s\n' "$*" >&2; }

source "$ROOT/scripts/setup.sh"   # cmake and ninja in .venv
ZIG_VENV=$ROOT/build/zig-venv
if ! "$ZIG_VENV/bin/python" -m ziglang version >/dev/null 2>&1; then
  say "installing ziglang into build/zig-venv"
  rm -rf "$ZIG_VENV"
  "$TALVIK_PY" -m venv "$ZIG_VENV"
  "$ZIG_VENV/bin/python" -m pip install -q --disable-pip-version-check ziglang
fi
# macOS's libc++ has C++17's aligned allocation from 10.14 on; the wheels ask for 10.15.
TARGETS=(x86_64-macos.10.15 aarch64-macos.11.0)

# The programs CMake runs as the compiler and archiver for a target: zig with the target set.
write_zig_programs() {  # <target> <directory>
  mkdir -p "$2"
  local tool
  for tool in c++ cc ar ranlib; do
    local target_args=""
    case $tool in c++|cc) target_args="-target $1" ;; esac
    printf '#!/bin/sh\nexec "%s" -m ziglang %s %s "$@"\n' "$ZIG_VENV/bin/python" "$tool" "$target_args" \
      > "$2/$tool.new"
    chmod +x "$2/$tool.new"
    mv "$2/$tool.new" "$2/$tool"
  done
}

source "$ROOT/scripts/cross.sh"
# zig's own cache of what it compiled (libc++ for each target, among others), shared by the clones.
export ZIG_GLOBAL_CACHE_DIR=$TALVIK_CACHE/zig
zig_version=$("$ZIG_VENV/bin/python" -m ziglang version)
for target in "${TARGETS[@]}"; do
  OUT=$ROOT/build/macos/$target
  mkdir -p "$OUT"
  write_zig_programs "$target" "$OUT/bin"
  # Without ccache: zig caches its compilations itself.
  zig_args=(-DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/zig.cmake" -DTALVIK_ZIG_TARGET="$target"
            -DTALVIK_ZIG_BIN="$OUT/bin" -DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
  build_googletest "zig $zig_version" "${zig_args[@]}"
  nlohmann_json_package
  say "building the C++ suite for $target"
  quietly talvik cmake -S . -B "$OUT/talvik" -G Ninja "${zig_args[@]}" \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DTALVIK_BUILD_MODULE=OFF -DTALVIK_BUILD_TESTS=ON \
    -DGTest_DIR="$GTEST_DIR" -Dnlohmann_json_DIR="$OUT/nlohmann_json"
  quietly talvik cmake --build "$OUT/talvik" --target talvik_cpp_tests
  file "$OUT/talvik/talvik_cpp_tests" | sed "s|^$ROOT/||" >&2
done

say "the macOS suites are built and linked, not run: this machine cannot run macOS programs"

# glibc unwinds an ending thread with libgcc's unwinder, which calls the C++ library's personality
# routine: that routine must reach the same unwinder, so libgcc_s comes first among the libraries.
# (zig links LLVM's unwinder into the program, where the two meet and crash in any C++ frame.)
ensure_apt_packages clang libc++-dev libc++abi-dev
OUT=$ROOT/build/macos/libcxx-linux
mkdir -p "$OUT"
LIBCXX=(${CMAKE_CXX_COMPILER_LAUNCHER:-} clang++ -stdlib=libc++ -std=c++17 -pthread -isystem /usr/src/googletest/googletest/include)
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
if [ "$(cat "$OUT/.gtest-version" 2>/dev/null)" != "$gtest_version" ]; then
  say "building GoogleTest $gtest_version with clang and libc++"
  quietly googletest "${LIBCXX[@]}" -O1 -I/usr/src/googletest/googletest \
    -c /usr/src/googletest/googletest/src/gtest-all.cc -o "$OUT/gtest-all.o"
  echo "$gtest_version" > "$OUT/.gtest-version"
fi
say "running the thread-exit test built with clang and libc++ for Linux"
# The test, the job unit that holds the call it makes and the platform layer under that.
quietly thread-exit "${LIBCXX[@]}" -Wall -Wextra -Werror -Icore tests/cpp/thread_exit_test.cpp \
  core/job.cpp core/platform_posix.cpp core/platform_posix_file.cpp "$OUT/gtest-all.o" /usr/src/googletest/googletest/src/gtest_main.cc \
  -Wl,--no-as-needed -lgcc_s -Wl,--as-needed -o "$OUT/thread_exit_test"
"$OUT/thread_exit_test" --gtest_brief=1

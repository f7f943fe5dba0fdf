#!/usr/bin/env bash
# Runs the C++ test suite under the sanitizers:
#
#   ./scripts/sanitize.sh
#
# 1. build/asan: the whole suite with AddressSanitizer (leak checking included) and
#    UndefinedBehaviorSanitizer;
# 2. build/tsan: the thread, parallel-runner, file, job, stream and stopped-call tests (gtest
#    filter *Parallel*:*File*:*Runner*:*Thread*:*Job*:*CipherStream*:*StoppedCall*: the streams
#    run pieces on several workers; the filter takes in the ThreadStress
#    suite of several threads hashing and sealing at once, and calls cancelled from another
#    thread) with ThreadSanitizer.
# Every sanitizer report stops its run and makes the script exit non-zero. Uses clang++ when it is
# installed (it is installed here if missing), g++ otherwise (CXX overrides both).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

say() { printf 'sanitize: %s\n' "$*" >&2; }

source "$ROOT/scripts/apt.sh"
if [ -z "${CXX:-}" ]; then ensure_apt_packages clang libclang-rt-14-dev || say "using g++"; fi
source "$ROOT/scripts/setup.sh"   # g++, GoogleTest and nlohmann-json; cmake and ninja in .venv
COMPILER=$(command -v "${CXX:-clang++}" 2>/dev/null || command -v g++)
THREAD_FILTER='*Parallel*:*File*:*Runner*:*Thread*:*Job*:*CipherStream*:*StoppedCall*'

build_suite() {  # <build dir> <sanitizers>
  local cached
  cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$1/CMakeCache.txt" 2>/dev/null || true)
  [ -n "$cached" ] && [ "$cached" != "$COMPILER" ] && rm -rf "$1"   # another compiler built it
  cmake -S . -B "$1" -G Ninja -DCMAKE_CXX_COMPILER="$COMPILER" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTALVIK_SANITIZE="$2" -DTALVIK_BUILD_MODULE=OFF -DTALVIK_BUILD_TESTS=ON >/dev/null
  cmake --build "$1" --target talvik_cpp_tests >/dev/null
}

say "AddressSanitizer + UndefinedBehaviorSanitizer, whole suite ($COMPILER)"
build_suite build/asan address,undefined
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ./build/asan/talvik_cpp_tests --gtest_brief=1

say "ThreadSanitizer, $THREAD_FILTER ($COMPILER)"
build_suite build/tsan thread
# The longest history: without it, a race whose first access lies far back (behind a hash of many
# rounds) is dropped, as its stack can no longer be restored.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:history_size=7 \
  ./build/tsan/talvik_cpp_tests --gtest_brief=1 --gtest_filter="$THREAD_FILTER"
say "no sanitizer reports"

#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ (clang, ASan + UBSan, the core compiled in) and runs each
# for SECONDS seconds (default 30), all at the same time:
#
#   ./scripts/fuzz.sh [SECONDS] [HARNESS...]      e.g. ./scripts/fuzz.sh 120 decrypt_bytes
#
# Harnesses: decrypt_bytes, decrypt_file, decrypt_stream, hash_password, extract_salt (all when
# none is named).
# The seed corpus is made afresh by the core itself (fuzz_make_seeds) into build/fuzz/seeds; what
# the fuzzers find is kept in build/fuzz/corpus/<harness> and grows from run to run. A crash,
# leak, sanitizer report, failed check or timeout stops that harness, leaves its reproducer in
# build/fuzz/artifacts/ and makes the script exit non-zero after the remaining harnesses ran.
# Reproduce with: build/fuzz/fuzz_<harness> <reproducer file>
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

SECONDS_EACH=${1:-30}
shift || true
case "$SECONDS_EACH" in
  '' | *[!0-9]* | 0) echo "usage: $0 [SECONDS > 0] [HARNESS...]" >&2; exit 2 ;;
esac
ALL_HARNESSES=(decrypt_bytes decrypt_file decrypt_stream hash_password extract_salt)
HARNESSES=("$@")
[ ${#HARNESSES[@]} -eq 0 ] && HARNESSES=("${ALL_HARNESSES[@]}")

say() { printf 'fuzz: %s\n' "$*" >&2; }

# clang and its sanitizer and libFuzzer runtimes, from Debian's packages.
source "$ROOT/scripts/apt.sh"
ensure_apt_packages clang libclang-rt-14-dev
source "$ROOT/scripts/setup.sh"   # cmake and ninja live in the project's .venv

BUILD=build/fuzz
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTALVIK_BUILD_MODULE=OFF -DTALVIK_BUILD_TESTS=OFF -DTALVIK_BUILD_FUZZ=ON >/dev/null
cmake --build "$BUILD" --target talvik_fuzzers >/dev/null
rm -rf "$BUILD/seeds"
"$BUILD/fuzz_make_seeds" "$BUILD/seeds"
mkdir -p "$BUILD/artifacts" "$BUILD/logs"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for name in "${HARNESSES[@]}"; do
  [ -x "$BUILD/fuzz_$name" ] || { say "no harness named $name"; exit 2; }
done

# fuzz_one NAME: runs one harness for SECONDS_EACH into its log; its status is the fuzzer's.
fuzz_one() {
  local corpus="$BUILD/corpus/$1"
  mkdir -p "$corpus"
  # A slow unit is at worst a few seconds (see fuzz/fuzz_common.h); 60 s means a hang.
  "$BUILD/fuzz_$1" -max_total_time="$SECONDS_EACH" -max_len=4096 -timeout=60 \
    -rss_limit_mb=3072 -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$1-" \
    "$corpus" "$BUILD/seeds/$1" >"$BUILD/logs/$1.log" 2>&1
}

# The harnesses run side by side, each a process of its own on its own corpus.
say "${HARNESSES[*]}: ${SECONDS_EACH}s each, side by side"
declare -A PIDS
for name in "${HARNESSES[@]}"; do
  fuzz_one "$name" &
  PIDS[$name]=$!
done
failed=()
for name in "${HARNESSES[@]}"; do
  logfile="$BUILD/logs/$name.log"
  corpus="$BUILD/corpus/$name"
  if ! wait "${PIDS[$name]}"; then
    failed+=("$name")
    tail -n 40 "$logfile" >&2
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logfile")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$logfile")
  files=$(find "$corpus" -type f | wc -l)
  bytes=$(du -sb "$corpus" | cut -f1)
  printf '%-14s %10s runs %8s exec/s  corpus %5s files %8s bytes\n' \
    "$name" "${execs:-?}" "${rate:-?}" "$files" "$bytes"
done

if [ ${#failed[@]} -gt 0 ]; then
  say "FAILED: ${failed[*]} (reproducers in $BUILD/artifacts, logs in $BUILD/logs)"
  exit 1
fi

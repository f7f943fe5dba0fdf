"""Benchmark of hash_password: time per hash and per round, peak memory, very long passwords.

Run with the project's venv after scripts/setup.sh:

    .venv/bin/python bench/bench_hash.py [--repeats N] [--skip-cpp]

Prints each figure beside its goal. The machine may be shared with other work, so every time is
the best of several runs. The C++ part (the fast hash beside the plain twin from the test tree,
which keeps the whole history) is built into build/bench with -DTALVIK_BUILD_BENCH=ON.
"""

import argparse
import random
import shutil
import string
import subprocess
import sys
import time

import _talvik
from benchlib import best_seconds, build_cpp_bench

SALT = "d&%D<(xdZS?6-sjV"
MIB = 1 << 20


def long_password() -> str:
    rng = random.Random(1)
    return "".join(rng.choice(string.ascii_letters + string.digits) for _ in range(MIB))


# Runs in a fresh interpreter so that its peak resident size belongs to this hash alone.
CHILD = """
import resource, sys, time
import _talvik
password = sys.argv[1] if sys.argv[2] != "long" else None
if password is None:
    import random, string
    rng = random.Random(1)
    password = "".join(rng.choice(string.ascii_letters + string.digits) for _ in range(1 << 20))
cost = int(sys.argv[3])

def high_water_kb():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])

def resident_kb():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])

before = resident_kb()
# Restart the high-water mark so that it measures the hash alone.
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
start = time.perf_counter()
_talvik.hash_password(password, cost, sys.argv[4])
took = time.perf_counter() - start
print(before, high_water_kb(), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, took)
"""


def child_hash(password: str, kind: str, cost: int) -> tuple[float, float, float, float]:
    """In a fresh interpreter: resident MB before one hash, peak MB during it, peak MB of the
    whole process, and the hash's seconds."""
    out = subprocess.run(
        [sys.executable, "-c", CHILD, password, kind, str(cost), SALT],
        check=True, capture_output=True, text=True,
    ).stdout.split()
    return int(out[0]) / 1024, int(out[1]) / 1024, int(out[2]) / 1024, float(out[3])


def run_cpp_bench(repeats: int) -> None:
    if shutil.which("cmake") is None:
        print("C++ bench: cmake not found, skipped")
        return
    bench = build_cpp_bench("hash_bench")
    print("C++ core, fast beside plain twin:")
    out = subprocess.run([str(bench), str(repeats)], check=True,
                         capture_output=True, text=True).stdout
    print("  " + out.rstrip().replace("\n", "\n  "))
    print("  goal: 3 ms or less per hash at cost 10")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=9)
    parser.add_argument("--skip-cpp", action="store_true")
    args = parser.parse_args()

    if not args.skip_cpp:
        run_cpp_bench(args.repeats)

    print("From Python (_talvik.hash_password):")
    cost10 = best_seconds(lambda: _talvik.hash_password("correct horse", 10, SALT), args.repeats * 3)
    cost11 = best_seconds(lambda: _talvik.hash_password("correct horse", 11, SALT), args.repeats)
    cost12 = best_seconds(lambda: _talvik.hash_password("correct horse", 12, SALT), args.repeats)
    print(f"  cost 10, 16-char salt: {cost10 * 1e3:.3f} ms per hash (goal <= 3 ms), "
          f"{(cost12 - cost11) / 2048 * 1e6:.2f} us per steady round")

    before20, during20, process20, took20 = child_hash("pw", "short", 20)
    print(f"  cost 20 in a fresh interpreter: process peak RSS {process20:.1f} MB (goal < 32 MB); "
          f"{before20:.1f} MB resident before the hash, {during20:.1f} MB peak during it; "
          f"{took20:.2f} s")

    password = long_password()
    long0 = best_seconds(lambda: _talvik.hash_password(password, 0, SALT), 3)
    print(f"  1 MiB password, cost 0: {long0 * 1e3:.1f} ms (goal < 100 ms)")
    before, during, process, took = min(
        (child_hash("", "long", 10) for _ in range(2)), key=lambda r: r[3])
    print(f"  1 MiB password, cost 10: {took:.2f} s; process peak RSS {process:.1f} MB, "
          f"{before:.1f} MB resident before the hash (password built), {during:.1f} MB peak "
          f"during it")


if __name__ == "__main__":
    main()

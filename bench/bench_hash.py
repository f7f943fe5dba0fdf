"""Benchmark of hash_password against the latency floor of its round, and its memory.

Run with the project's venv after scripts/setup.sh:

    .venv/bin/python bench/bench_hash.py [--runs N] [--skip-cpp]

Every round is bound by one serial chain of table loads, one per byte of its input (about 615
bytes with a 16-character salt). The floor is a bare loop of that chain, timed by the C++ bench
(built into build/bench with -DTALVIK_BUILD_BENCH=ON) in the same run. Speeds are printed as ratios
to it: steady round / floor, with steady round = (t(cost 17) - t(cost 16)) / 65536, and
cost 10 / (1024 x floor). The floor and the hashes are timed in turn, run after run, as CPU time of
the timing thread (the machine may be shared); the median and the best run are shown. Memory is
the peak resident size of a fresh interpreter.

What the package adds is timed against the extension alone, call for call in turn: the package's
hash_password at cost 8 (its checks, its runner, and the watching that a main-thread call gets)
against _talvik.hash_password, and a cost-16 hash of talvik._unlocked polled from Python every few
milliseconds against the same without a poll; each as the ratio of the medians. (The C++ bench
shows the core's own cost of a control: watched / unwatched.)
"""

import argparse
import random
import shutil
import statistics
import string
import subprocess
import sys
import time

import _talvik
import talvik
from benchlib import best_seconds, build_cpp_bench
from talvik import _unlocked

SALT = "d&%D<(xdZS?6-sjV"
MIB = 1 << 20
STEADY_BYTES = 615  # the floor's bytes: a round's widened input with a 16-character salt


def long_password() -> str:
    rng = random.Random(1)
    return "".join(rng.choice(string.ascii_letters + string.digits) for _ in range(MIB))


def cpu_seconds(work, runs: int = 1) -> float:
    """Best CPU time of this thread over `runs` calls of `work`."""
    return best_seconds(work, runs, clock=time.thread_time)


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

def kb(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1])

before = kb("VmRSS:")
# Restart the high-water mark so that it measures the hash alone.
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
start = time.thread_time()
_talvik.hash_password(password, cost, sys.argv[4])
took = time.thread_time() - start
print(before, kb("VmHWM:"), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, took)
"""


def child_hash(password: str, kind: str, cost: int) -> tuple[float, float, float, float]:
    """In a fresh interpreter: resident MB before one hash, peak MB during it, peak MB of the
    whole process, and the hash's CPU seconds."""
    out = subprocess.run(
        [sys.executable, "-c", CHILD, password, kind, str(cost), SALT],
        check=True, capture_output=True, text=True,
    ).stdout.split()
    return int(out[0]) / 1024, int(out[1]) / 1024, int(out[2]) / 1024, float(out[3])


def paired_ratio(work, reference, pairs: int) -> float:
    """Median CPU time of `work` over that of `reference`, timed one call of each in turn (which
    goes first alternates)."""
    times: tuple[list[float], list[float]] = ([], [])
    for i in range(pairs):
        for k in ((0, 1) if i % 2 else (1, 0)):
            start = time.thread_time()
            (work, reference)[k]()
            times[k].append(time.thread_time() - start)
    return statistics.median(times[0]) / statistics.median(times[1])


def ratio_line(what: str, ratios: list[float], target: str) -> str:
    return (f"  {what:<34} median {statistics.median(ratios):5.2f}x  best {min(ratios):5.2f}x"
            f"  {target}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--skip-cpp", action="store_true", help="skip the C++ core's own ratios")
    args = parser.parse_args()

    if shutil.which("cmake") is None:
        sys.exit("cmake not found: the floor is timed by the C++ bench")
    bench = build_cpp_bench("hash_bench")

    def floor_seconds() -> float:
        out = subprocess.run([str(bench), "--floor"], check=True, capture_output=True, text=True)
        return float(out.stdout)

    if not args.skip_cpp:
        out = subprocess.run([str(bench), str(args.runs)], check=True,
                             capture_output=True, text=True).stdout
        print("C++ core (build/bench/hash_bench):")
        print("  " + out.rstrip().replace("\n", "\n  "))

    def hash_at(cost: int):
        return lambda: _talvik.hash_password("correct horse", cost, SALT)

    steady, cost10, floors = [], [], []
    for _ in range(args.runs):
        floor_before = floor_seconds()
        t10 = cpu_seconds(hash_at(10), 5)
        t16 = cpu_seconds(hash_at(16), 3)
        t17 = cpu_seconds(hash_at(17), 3)
        floor = min(floor_before, floor_seconds())
        floors.append(floor)
        steady.append((t17 - t16) / 65536 / floor)
        cost10.append(t10 / (1024 * floor))
    floor = statistics.median(floors)
    print(f"From Python (_talvik.hash_password), {args.runs} interleaved runs against the floor:")
    print(ratio_line("steady round / floor", steady, "(target <= 1.25x)"))
    print(ratio_line("cost 10 / (1024 x floor)", cost10, "(target <= 1.80x)"))

    package = [
        paired_ratio(lambda: talvik.hash_password("correct horse", 8, SALT),
                     lambda: _talvik.hash_password("correct horse", 8, SALT), 200)
        for _ in range(args.runs)
    ]
    print(ratio_line("talvik / _talvik, cost 8", package, "(target <= 1.10x)"))
    polled = [
        paired_ratio(lambda: _unlocked.hash_password("correct horse", 16, SALT,
                                                     poll=lambda done, total: None),
                     lambda: _unlocked.hash_password("correct horse", 16, SALT), 6)
        for _ in range(args.runs)
    ]
    print(ratio_line("polled / unpolled, cost 16", polled, "(target <= 1.02x)"))

    before20, during20, process20, _ = child_hash("pw", "short", 20)
    print(f"  cost 20 in a fresh interpreter: process peak RSS {process20:.1f} MB (goal < 32 MB); "
          f"{before20:.1f} MB resident before the hash, {during20:.1f} MB peak during it")

    # A round over n bytes costs at least n dependent loads: the floor's time per byte.
    floor_per_byte = floor / STEADY_BYTES
    password = long_password()
    long0 = cpu_seconds(lambda: _talvik.hash_password(password, 0, SALT), 3)
    print(f"  1 MiB password, cost 0: {long0 / (MIB * floor_per_byte):.1f}x the floor over "
          f"1 MiB ({long0 * 1e3:.0f} ms against the goal of well under 100 ms)")
    before, during, process, took = min(
        (child_hash("", "long", 10) for _ in range(2)), key=lambda r: r[3])
    print(f"  1 MiB password, cost 10: {took / (MIB * floor_per_byte):.0f}x the floor over 1 MiB; "
          f"process peak RSS {process:.1f} MB, {before:.1f} MB resident before the hash "
          f"(password built), {during:.1f} MB peak during it (goal: no worse than 55 MB)")


if __name__ == "__main__":
    main()

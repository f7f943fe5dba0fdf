"""Helpers shared by the benchmarks: best-of timing and building the C++ bench executables."""

import os
import pathlib
import random
import shutil
import statistics
import subprocess
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"
MiB = 1 << 20
QUIET_WAIT_SECONDS = 10
IDLE_ENOUGH = 0.9


def best_seconds(work, runs: int, clock=time.perf_counter) -> float:
    """Best time of `runs` calls of `work` by `clock` (wall time unless told): the machine may be
    shared with other work."""
    best = float("inf")
    for _ in range(runs):
        start = clock()
        work()
        best = min(best, clock() - start)
    return best


def build_cpp_bench(target: str) -> pathlib.Path:
    """Builds one C++ bench (fast path beside its plain twin) into build/bench; returns its path."""
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(BUILD), *generator, "-DCMAKE_BUILD_TYPE=Release",
         "-DTALVIK_BUILD_MODULE=OFF", "-DTALVIK_BUILD_BENCH=ON"],
        check=True, stdout=subprocess.DEVNULL,
    )
    subprocess.run(["cmake", "--build", str(BUILD), "--target", target], check=True,
                   stdout=subprocess.DEVNULL)
    return BUILD / target


def cpu_idle_fraction(seconds: float) -> float:
    """Share of CPU time left idle by every process over the next `seconds` (Linux)."""

    def totals():
        with open("/proc/stat") as f:
            ticks = [int(v) for v in f.readline().split()[1:]]
        return sum(ticks), ticks[3] + ticks[4]  # idle and iowait

    total0, idle0 = totals()
    time.sleep(seconds)
    total1, idle1 = totals()
    return (idle1 - idle0) / max(1, total1 - total0)


def wait_for_quiet_cpus() -> bool:
    """Waits until the CPUs are mostly idle, for a while at most; whether they were."""
    deadline = time.monotonic() + QUIET_WAIT_SECONDS
    while time.monotonic() < deadline:
        if cpu_idle_fraction(0.3) >= IDLE_ENOUGH:
            return True
    return False


def make_file(path: str, size: int) -> None:
    """A file of `size` bytes (whole MiB) that does not compress."""
    block = os.urandom(MiB)
    with open(path, "wb") as f:
        for _ in range(size // MiB):
            f.write(block)


def read_through(path: str) -> None:
    """Reads a file once, so that it sits in the page cache."""
    with open(path, "rb") as f:
        while f.read(64 * MiB):
            pass


def time_interleaved(cases: dict, runs: int, before_each, seed: int):
    """Times every case of `cases` (name: (reference name or None, work)) `runs` times, in a
    fresh random order each round, calling before_each() and waiting for idle CPUs before each
    run. Returns the times by name, the 1-minute load averages seen, and how many runs started
    without idle CPUs."""
    times = {name: [] for name in cases}
    loads, busy = [], 0
    order = list(cases)
    shuffle = random.Random(seed)
    for _ in range(runs):
        shuffle.shuffle(order)
        for name in order:
            before_each()
            busy += not wait_for_quiet_cpus()
            loads.append(os.getloadavg()[0])
            start = time.perf_counter()
            cases[name][1]()
            times[name].append(time.perf_counter() - start)
    return times, loads, busy


def print_ratios(cases: dict, times: dict, loads: list, busy: int, width: int, note: str = "") -> None:
    """The load seen, then every case that has a reference as the ratio of the medians."""
    median = {name: statistics.median(t) for name, t in times.items()}
    print(f"1-minute load average at the runs: median {statistics.median(loads):.1f}, "
          f"{min(loads):.1f} to {max(loads):.1f}; {busy} of {len(loads)} runs started without "
          f"idle CPUs")
    to = max(len(reference or "") for reference, _ in cases.values())
    print(f"{'operation':{width}} {'ratio':>6}  {'to':{to}} (runs relative to the reference's median{note})")
    for name, (reference, _) in cases.items():
        if reference is None:
            continue
        spread = " ".join(f"{median[reference] / t:.2f}" for t in times[name])
        print(f"{name:{width}} {median[reference] / median[name]:6.2f}  {reference:{to}} ({spread})")

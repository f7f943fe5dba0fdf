"""Helpers shared by the benchmarks: best-of timing and building the C++ bench executables."""

import pathlib
import shutil
import subprocess
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"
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

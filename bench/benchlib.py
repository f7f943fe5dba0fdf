"""Helpers shared by the benchmarks: best-of timing and building the C++ bench executables."""

import pathlib
import shutil
import subprocess
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"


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

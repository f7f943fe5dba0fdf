"""Benchmark of the interpreter lock: what other threads get while passwords are hashed.

Run with the project's venv after scripts/setup.sh (nice, on a shared machine):

    nice .venv/bin/python bench/bench_threads.py [--runs N] [--through unlocked|package]

Prints ratios measured in the same run, each the median of N interleaved runs:

- two threads each making the same number of cost-12 hashes, against all of those hashes made
  one after another on one thread: through the module that releases the lock (goal: at most 0.6
  on two cores) and through _talvik, which holds it (near 1.0); and, for the machine's own limit,
  two processes doing the same;
- the ticks of a thread that ticks every millisecond while another thread makes one cost-16
  hash, against its ticks for as long beside an idle thread (goal: at least 0.5 through the
  module that releases the lock; _talvik lets it make almost none).

--through names the releasing side: talvik._unlocked itself (the default), or the package's own
talvik.hash_password.
"""

import argparse
import functools
import math
import multiprocessing
import os
import statistics
import sys
import threading
import time

import _talvik
import talvik
from talvik import _unlocked

PARALLEL_COST = 12
HASHES_PER_THREAD = 16
TICKING_COST = 16
TICK_SECONDS = 0.001


def hashes(hash_password, count: int, thread: int) -> None:
    for i in range(count):
        hash_password("correct horse", PARALLEL_COST, f"salt-{thread}-{i}")


def in_a_row(hash_password) -> float:
    start = time.perf_counter()
    hashes(hash_password, HASHES_PER_THREAD, 0)
    hashes(hash_password, HASHES_PER_THREAD, 1)
    return time.perf_counter() - start


def two_threads_against_one(hash_password) -> tuple[float, float]:
    """Time of two threads hashing side by side, over the time of their hashes in a row; and the
    cores that the two threads kept busy (below 2 when other work or the lock holds them back)."""
    one_after_another = in_a_row(hash_password)
    threads = [threading.Thread(target=hashes, args=(hash_password, HASHES_PER_THREAD, t))
               for t in range(2)]
    start, cpu_start = time.perf_counter(), time.process_time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    side_by_side, cpu = time.perf_counter() - start, time.process_time() - cpu_start
    return side_by_side / one_after_another, cpu / side_by_side


def hash_when_told(go, process: int) -> None:
    go.wait()
    hashes(_talvik.hash_password, HASHES_PER_THREAD, process)


def two_processes_against_one() -> tuple[float, float]:
    """As two_threads_against_one for two processes, which share no lock: the most that two
    threads can get from this machine (shared caches, other work, virtual cores)."""
    one_after_another = in_a_row(_talvik.hash_password)
    context = multiprocessing.get_context("fork")
    go = context.Event()
    processes = [context.Process(target=hash_when_told, args=(go, p)) for p in range(2)]
    for p in processes:
        p.start()
    time.sleep(0.05)  # both wait at the event
    start = time.perf_counter()
    go.set()
    for p in processes:
        p.join()
    return (time.perf_counter() - start) / one_after_another, math.nan


class Ticker:
    """A thread that counts, once a millisecond, while the `with` block runs."""

    def __enter__(self) -> "Ticker":
        self.ticks = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._tick)
        self._thread.start()
        time.sleep(0.01)  # let it reach its pace
        self._first = self.ticks
        return self

    def _tick(self) -> None:
        while not self._stop.is_set():
            self.ticks += 1
            time.sleep(TICK_SECONDS)

    def __exit__(self, *exc) -> None:
        self.counted = self.ticks - self._first
        self._stop.set()
        self._thread.join()


def ticks_against_idle(hash_password) -> tuple[float]:
    """Ticks made during a long hash on another thread, over ticks made as long beside idling."""
    with Ticker() as during_hash:
        start = time.perf_counter()
        hash_password("correct horse", TICKING_COST, "salt")
        elapsed = time.perf_counter() - start
    with Ticker() as during_idle:
        time.sleep(elapsed)
    return (during_hash.counted / max(during_idle.counted, 1),)


def median_of_interleaved(measure, contenders: dict, runs: int) -> dict:
    """measure(fn), a tuple of figures, for every contender, `runs` times, in alternating order;
    the median of each figure, by contender."""
    results = {name: [] for name in contenders}
    order = list(contenders)
    for run in range(runs):
        for name in order if run % 2 == 0 else reversed(order):
            results[name].append(measure(contenders[name]))
    return {name: [statistics.median(figure) for figure in zip(*values)]
            for name, values in results.items()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--through", choices=["unlocked", "package"], default="unlocked")
    args = parser.parse_args()
    releasing = ("talvik._unlocked", _unlocked.hash_password) if args.through == "unlocked" else (
        "talvik", talvik.hash_password)
    contenders = {releasing[0]: releasing[1], "_talvik": _talvik.hash_password}
    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; medians of "
          f"{args.runs} interleaved runs", file=sys.stderr)

    side_by_side = {name: functools.partial(two_threads_against_one, fn)
                    for name, fn in contenders.items()}
    side_by_side["two processes"] = two_processes_against_one
    parallel = median_of_interleaved(lambda measure: measure(), side_by_side, args.runs)
    print(f"two threads x {HASHES_PER_THREAD} cost-{PARALLEL_COST} hashes, time against the "
          f"same hashes in a row:")
    goals = {releasing[0]: "goal <= 0.6", "_talvik": "holds the lock: near 1.0",
             "two processes": "no lock shared: this machine's best"}
    for name, (ratio, cores) in parallel.items():
        busy = "" if math.isnan(cores) else f"; {cores:.2f} cores busy"
        print(f"  {name:<18} {ratio:5.2f}   ({goals[name]}{busy})")

    ticking = median_of_interleaved(ticks_against_idle, contenders, args.runs)
    print(f"ticks of another thread during one cost-{TICKING_COST} hash, against its ticks "
          f"beside an idle thread:")
    for name, (ratio,) in ticking.items():
        goal = "goal >= 0.5" if name != "_talvik" else "holds the lock: near 0"
        print(f"  {name:<18} {ratio:5.2f}   ({goal})")


if __name__ == "__main__":
    main()

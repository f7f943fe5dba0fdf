"""What watching a call costs: beside a busy Python thread, and with slow callbacks.

Run with the project's venv after scripts/setup.sh:

    .venv/bin/python bench/bench_watched.py [--runs N]

Every figure is a ratio of medians of N interleaved runs, measured in the same run:

- beside one CPU-bound Python thread, each watched call (cancel=, progress=, and a call in the
  main thread, which runs the signal handlers) over the same call unwatched beside that thread
  (from a thread other than the main one, without cancel or progress), or over its idle time
  when that is longer (goal: at most 1.5);
- a hash of about 32 ms whose cancel object's is_set() takes 10 ms, over the same hash idle
  (goal: at most 1.5);
- encrypt_bytes of 1 GB whose progress() takes 200 ms: the seconds it takes beyond the same call
  idle (goal: at most 0.5 s).
"""

import argparse
import random
import statistics
import sys
import threading
import time

import talvik

HASH_COST = 14  # about 20 ms here
MAIN_COST = 18
SLOW_FLAG_COST = 15  # about 32 ms here
MB = 1000 * 1000


class SlowFlag:
    def __init__(self, seconds: float) -> None:
        self.seconds = seconds

    def is_set(self) -> bool:
        time.sleep(self.seconds)
        return False


class BusyThread:
    """A thread that runs Python code without a pause while it lives."""

    def __enter__(self) -> "BusyThread":
        self._stop = False
        self._thread = threading.Thread(target=self._spin, daemon=True)
        self._thread.start()
        return self

    def _spin(self) -> None:
        n = 0
        while not self._stop:
            n += 1

    def __exit__(self, *exc: object) -> None:
        self._stop = True
        self._thread.join()


def on_thread(call) -> float:
    """Seconds call() takes on a fresh thread other than the main one."""
    took: list[float] = []

    def run() -> None:
        start = time.perf_counter()
        call()
        took.append(time.perf_counter() - start)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return took[0]


def on_main(call) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def interleaved(cases: dict, runs: int) -> dict:
    """Median seconds of each case (name: thunk returning seconds), runs in a fresh order."""
    times: dict = {name: [] for name in cases}
    order = list(cases)
    shuffle = random.Random(32)
    for _ in range(runs):
        shuffle.shuffle(order)
        for name in order:
            times[name].append(cases[name]())
    return {name: statistics.median(t) for name, t in times.items()}


def busy_thread_table(runs: int) -> None:
    event = threading.Event()
    data = bytes(50 * MB)
    calls = {
        f"hash_password cost {HASH_COST}, cancel=Event()": (
            lambda: talvik.hash_password("pw", HASH_COST, cancel=event),
            lambda: talvik.hash_password("pw", HASH_COST), on_thread),
        "encrypt_bytes 50 MB, progress=": (
            lambda: talvik.encrypt_bytes(data, "pw", 0, progress=lambda d, t: None),
            lambda: talvik.encrypt_bytes(data, "pw", 0), on_thread),
        "encrypt_bytes 50 MB, cancel=Event()": (
            lambda: talvik.encrypt_bytes(data, "pw", 0, cancel=event),
            lambda: talvik.encrypt_bytes(data, "pw", 0), on_thread),
        f"hash_password cost {MAIN_COST} in the main thread": (
            lambda: talvik.hash_password("pw", MAIN_COST),
            lambda: talvik.hash_password("pw", MAIN_COST), on_main),
    }
    idle = interleaved({name: (lambda u=unwatched: on_thread(u))
                        for name, (_, unwatched, _) in calls.items()}, runs)
    cases = {}
    for name, (watched, unwatched, where) in calls.items():
        cases[(name, "watched")] = lambda w=watched, place=where: place(w)
        cases[(name, "unwatched")] = lambda u=unwatched: on_thread(u)
    with BusyThread():
        busy = interleaved(cases, runs)
    print(f"beside one busy Python thread (medians of {runs} interleaved runs; goal <= 1.5)")
    print(f"{'call':48} {'idle ms':>8} {'unwatched':>10} {'watched':>8} {'ratio':>6}")
    for name in calls:
        reference = max(busy[(name, "unwatched")], idle[name])
        watched = busy[(name, "watched")]
        print(f"{name:48} {idle[name] * 1000:8.1f} {busy[(name, 'unwatched')] * 1000:10.1f}"
              f" {watched * 1000:8.1f} {watched / reference:6.2f}")


def slow_callbacks(runs: int) -> None:
    flag = SlowFlag(0.010)
    times = interleaved({
        "idle": lambda: on_thread(lambda: talvik.hash_password("pw", SLOW_FLAG_COST)),
        "slow": lambda: on_thread(lambda: talvik.hash_password("pw", SLOW_FLAG_COST, cancel=flag)),
    }, runs)
    print(f"hash_password cost {SLOW_FLAG_COST} ({times['idle'] * 1000:.0f} ms idle) with an "
          f"is_set() of 10 ms: {times['slow'] / times['idle']:.2f}x idle (goal <= 1.5)")
    data = bytes(1000 * MB)
    times = interleaved({
        "idle": lambda: on_thread(lambda: talvik.encrypt_bytes(data, "pw", 0)),
        "slow": lambda: on_thread(lambda: talvik.encrypt_bytes(
            data, "pw", 0, progress=lambda d, t: time.sleep(0.2))),
    }, runs)
    print(f"encrypt_bytes 1 GB ({times['idle'] * 1000:.0f} ms idle) with a progress() of 200 ms: "
          f"idle + {times['slow'] - times['idle']:.2f} s (goal <= 0.5 s)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    print(f"Python {sys.version.split()[0]}; switch interval {sys.getswitchinterval() * 1000:.0f} ms")
    busy_thread_table(args.runs)
    slow_callbacks(args.runs)


if __name__ == "__main__":
    main()

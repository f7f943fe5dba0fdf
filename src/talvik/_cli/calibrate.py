"""Choosing a cost: how long hash_password takes on this machine at each cost.

The hash string does not record its cost, so a cost has to be chosen once and kept; this measures
the candidates instead of guessing.
"""

import time
from collections.abc import Callable, Iterator

from talvik._checks import MAX_COST
from talvik._core import ext

# Measuring stops after the first cost slower than this many times the target: each cost takes
# about twice as long as the one before, so the next ones cannot come closer.
STOP_FACTOR = 4
# Fast costs are timed several times and the best run kept, which filters out scheduling noise.
_REPEAT_BUDGET_SECONDS = 0.05
_MAX_REPEATS = 5
_PASSWORD = "calibration-pass"  # a typical length: the time depends on the text's length
_SALT = "calibrationsalt0"


def time_hash_ms(cost: int, clock: Callable[[], float] = time.perf_counter) -> float:
    """The best of a few timings of one hash_password call at `cost`, in milliseconds."""
    best = float("inf")
    spent = 0.0
    for _ in range(_MAX_REPEATS):
        start = clock()
        ext.hash_password(_PASSWORD, cost=cost, salt=_SALT)
        took = clock() - start
        best = min(best, took)
        spent += took
        if spent >= _REPEAT_BUDGET_SECONDS:
            break
    return best * 1000


def measure_costs(
    target_ms: float, time_ms: Callable[[int], float] = time_hash_ms
) -> Iterator[tuple[int, float]]:
    """Yield (cost, ms) from cost 0 up, ending after the first cost beyond STOP_FACTOR x target."""
    for cost in range(MAX_COST + 1):
        took = time_ms(cost)
        yield cost, took
        if took > STOP_FACTOR * target_ms:
            return


def pick_cost(table: list[tuple[int, float]], target_ms: float) -> tuple[int, float]:
    """The (cost, ms) row whose time is closest to the target; the lower cost on a tie."""
    return min(table, key=lambda row: (abs(row[1] - target_ms), row[0]))

"""How a watched call looks at its caller's `cancel` and `progress`: spaced by what they cost, on a
clock of the test's own, so that nothing here is timed."""

import pytest

from talvik._runner import CALLBACK_COST_FACTOR, PROGRESS_INTERVAL, Cancelled, run

STEP = 0.005  # seconds of work between two polls, as the core's tick interval
WORK = 10.0  # seconds of work in a call


class FakeClock:
    def __init__(self) -> None:
        self.now = 1000.0

    def __call__(self) -> float:
        return self.now


class Callback:
    """A callback that costs `cost` seconds of the clock, and records when it ran."""

    def __init__(self, clock: FakeClock, cost: float) -> None:
        self.clock = clock
        self.cost = cost
        self.runs: list[tuple[float, float]] = []  # (start, end)

    def spend(self) -> None:
        start = self.clock.now
        self.clock.now += self.cost
        self.runs.append((start, self.clock.now))

    @property
    def time_spent(self) -> float:
        return sum(end - start for start, end in self.runs)


class SlowFlag(Callback):
    def __init__(self, clock: FakeClock, cost: float, set_at: float | None = None) -> None:
        super().__init__(clock, cost)
        self.set_at = set_at

    def is_set(self) -> bool:
        self.spend()
        return self.set_at is not None and self.clock.now >= self.set_at


class SlowProgress(Callback):
    def __init__(self, clock: FakeClock, cost: float) -> None:
        super().__init__(clock, cost)
        self.seen: list[tuple[int, int | None]] = []

    def __call__(self, done: int, total: int | None) -> None:
        self.seen.append((done, total))
        self.spend()


def working_call(clock: FakeClock, work: float = WORK, total: int = 1000):
    """A call that polls after every STEP of work, with its payload done so far."""

    def call(poll):
        steps = round(work / STEP)
        for step in range(steps):
            clock.now += STEP
            poll(step * total // steps, total)
        return "result"

    return call


COSTS = [0.0, 0.00001, 0.001, 0.01, 0.2]


@pytest.mark.parametrize("flag_cost", COSTS, ids=lambda c: f"is_set-{c}s")
@pytest.mark.parametrize("progress_cost", COSTS, ids=lambda c: f"progress-{c}s")
def test_callbacks_take_about_a_tenth_of_the_call(flag_cost, progress_cost):
    clock = FakeClock()
    flag = SlowFlag(clock, flag_cost)
    progress = SlowProgress(clock, progress_cost)
    started = clock.now
    assert run(working_call(clock), flag, progress, 1000, clock=clock) == "result"
    wall = clock.now - started
    for callback in (flag, progress):
        # The first call of each comes before its cost is known, and progress has one at the end.
        extra = 2 * callback.cost + STEP * len(callback.runs)
        assert callback.time_spent <= wall / (CALLBACK_COST_FACTOR + 1) + extra
        assert callback.runs, "a long call looks at its callbacks"
    # Progress: never sooner than the interval after the previous call ended, once at the end.
    for (_, ended), (begun, _) in zip(progress.runs, progress.runs[1:-1]):
        assert begun - ended >= PROGRESS_INTERVAL
    assert len(progress.runs) <= wall / PROGRESS_INTERVAL + 2
    assert progress.seen[-1] == (1000, 1000)
    assert progress.seen.count((1000, 1000)) == 1


@pytest.mark.parametrize("flag_cost", [0.0, 0.00001, 0.001], ids=lambda c: f"is_set-{c}s")
def test_a_cheap_flag_is_looked_at_every_poll(flag_cost):
    clock = FakeClock()
    flag = SlowFlag(clock, flag_cost)
    run(working_call(clock, work=1.0), flag, clock=clock)
    # The pre-check and then one look per poll that found it due: at least every tenth poll.
    assert len(flag.runs) >= 1.0 / STEP / (CALLBACK_COST_FACTOR + 1)


@pytest.mark.parametrize("flag_cost", COSTS, ids=lambda c: f"is_set-{c}s")
def test_a_set_flag_is_seen_within_its_spacing(flag_cost):
    clock = FakeClock()
    set_at = clock.now + 1.0
    flag = SlowFlag(clock, flag_cost, set_at=set_at)
    with pytest.raises(Cancelled):
        run(working_call(clock), flag, clock=clock)
    assert clock.now - set_at <= CALLBACK_COST_FACTOR * flag_cost + flag_cost + 2 * STEP


def test_a_flag_set_beforehand_stops_the_call_before_it_starts():
    clock = FakeClock()
    flag = SlowFlag(clock, 0.0, set_at=clock.now)
    calls = []
    with pytest.raises(Cancelled):
        run(calls.append, flag, clock=clock)
    assert calls == []


def test_a_short_call_reports_once_at_its_end():
    clock = FakeClock()
    progress = SlowProgress(clock, 0.0)
    run(working_call(clock, work=PROGRESS_INTERVAL / 2), None, progress, 1000, clock=clock)
    assert progress.seen == [(1000, 1000)]

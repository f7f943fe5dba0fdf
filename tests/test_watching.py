"""How a watched call looks at its caller's `cancel` and `progress`: spaced by what they cost, on a
clock of the test's own, so that nothing here is timed."""

import os
import subprocess
import sys
import threading
import time

import pytest

import talvik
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


# ---- waits that a cancel ends --------------------------------------------------------------------

HANG_GUARD = 30.0  # seconds; only a call that never sees its cancel takes this long


def cancelled_while_waiting(call) -> BaseException | None:
    """Runs call(cancel) on a thread, sets `cancel` once the call is under way, and gives what
    the call raised (None if it returned)."""
    cancel = threading.Event()
    outcome: list[BaseException | None] = []

    def target() -> None:
        try:
            call(cancel)
            outcome.append(None)
        except BaseException as exc:  # noqa: BLE001 - handed to the test
            outcome.append(exc)

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    time.sleep(0.2)  # time to get to its wait; the outcome is the same if it is not there yet
    cancel.set()
    thread.join(HANG_GUARD)
    assert not thread.is_alive(), "the call did not see its cancel"
    return outcome[0]


@pytest.fixture
def stalled_pipe():
    """A pipe whose writer sent part of a container's header and stays open."""
    read_end, write_end = os.pipe()
    os.write(write_end, talvik.encrypt_bytes(b"data", "pw", 0)[:20])
    yield read_end
    os.close(read_end)
    os.close(write_end)


STALLED_CALLS = {
    "decrypt-file": lambda fd, out, c: talvik.decrypt_file(fd, out, "pw", cancel=c),
    "read-header": lambda fd, out, c: talvik.read_container_header(fd, cancel=c),
}


@pytest.mark.needs_posix("a pipe whose writer stalls")
@pytest.mark.parametrize("name", STALLED_CALLS)
def test_cancel_ends_a_header_read_from_a_stalled_pipe(tmp_path, stalled_pipe, name):
    out = tmp_path / "out"
    raised = cancelled_while_waiting(lambda c: STALLED_CALLS[name](stalled_pipe, out, c))
    assert isinstance(raised, talvik.Cancelled)
    assert os.listdir(tmp_path) == []


@pytest.mark.needs_fifo
@pytest.mark.parametrize("writer", ["none", "stalled"])
def test_cancel_ends_read_container_header_of_a_fifo(tmp_path, writer):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    held = []
    if writer == "stalled":
        # Opened without blocking once the reader is there: the header's first bytes, then nothing.
        def write_some() -> None:
            while True:
                try:
                    fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                    break
                except OSError:
                    time.sleep(0.005)
            held.append(fd)
            os.write(fd, b"TALVIK01")

        threading.Thread(target=write_some, daemon=True).start()
    try:
        raised = cancelled_while_waiting(lambda c: talvik.read_container_header(fifo, cancel=c))
    finally:
        for fd in held:
            os.close(fd)
    assert isinstance(raised, talvik.Cancelled)


@pytest.mark.needs_fifo
def test_read_container_header_of_a_fifo_waits_for_its_writer(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    sealed = talvik.encrypt_bytes(b"data", "pw", 0)

    def write_later() -> None:
        time.sleep(0.1)
        with open(fifo, "wb") as writer:
            writer.write(sealed)

    threading.Thread(target=write_later, daemon=True).start()
    assert talvik.read_container_header(fifo, cancel=threading.Event()).cost == 0


# ---- hash progress -------------------------------------------------------------------------------


def test_hash_progress_follows_the_rounds_to_their_total():
    seen = []
    stored = talvik.hash_password("pw", 20, "salt", progress=lambda d, t: seen.append((d, t)))
    assert stored == talvik.hash_password("pw", 20, "salt")
    assert seen[-1] == (1 << 20, 1 << 20)
    assert len(seen) >= 2, "a hash of many intervals reports while it runs"
    done = [d for d, _ in seen]
    assert done == sorted(done)
    assert all(t == 1 << 20 for _, t in seen)


def test_a_short_hash_reports_only_its_end():
    seen = []
    talvik.hash_password("pw", 0, progress=lambda d, t: seen.append((d, t)))
    assert seen == [(1, 1)]


class Refused(Exception):
    pass


def test_an_exception_from_hash_progress_stops_it():
    def refuse(done, total):
        raise Refused

    with pytest.raises(Refused):
        talvik.hash_password("pw", 26, progress=refuse)


# ---- workers and the CPUs the process may use ----------------------------------------------------

AFFINITY_RUN = r'''
import os, sys, talvik
cpus = {int(c) for c in sys.argv[3].split(",")}
os.sched_setaffinity(0, cpus)
threads_seen = []
talvik.encrypt_file(sys.argv[1], sys.argv[2], "pw", 0, threads=0,
                    progress=lambda d, t: threads_seen.append(len(os.listdir("/proc/self/task"))))
print(max(threads_seen))
'''


@pytest.mark.needs_proc
@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
@pytest.mark.parametrize("cpus", [1, 2])
def test_threads_zero_runs_no_more_workers_than_the_cpus_it_may_use(tmp_path, cpus):
    allowed = sorted(os.sched_getaffinity(0))[:cpus]
    if len(allowed) < cpus:
        pytest.skip(f"needs {cpus} CPUs")
    plain = tmp_path / "plain"
    plain.write_bytes(os.urandom(1 << 20) * 256)
    done = subprocess.run(
        [sys.executable, "-c", AFFINITY_RUN, plain, tmp_path / "out",
         ",".join(map(str, allowed))],
        capture_output=True, text=True, check=True, timeout=HANG_GUARD)
    # The calling thread is worker 0; the others are its helpers.
    assert 1 <= int(done.stdout) <= cpus
    talvik.decrypt_file(tmp_path / "out", tmp_path / "back", "pw")
    assert (tmp_path / "back").read_bytes() == plain.read_bytes()

"""Runs the package's calls into the extension: a caller's `cancel` object and `progress` callback
become the extension's poll, which the calling thread runs every few milliseconds while the core
works (with Ctrl-C and the interpreter's other signal handlers, in the main thread)."""

from __future__ import annotations

import time
from collections.abc import Callable

from talvik._errors import Cancelled

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from typing import TypeVar

    from talvik._types import CancelFlag, Clock, Poll, Progress

    _Result = TypeVar("_Result")


# Seconds between two progress calls, at the least.
PROGRESS_INTERVAL = 0.1
# A callback of the caller's is called again only once this many times its own cost has passed
# since it returned, so that callbacks take about a tenth of a call's time whatever they cost.
CALLBACK_COST_FACTOR = 9


def run(
    call: Callable[[Poll | None], _Result],
    cancel: CancelFlag | None,
    progress: Progress | None = None,
    total: int | None = None,
    *,
    clock: Clock = time.monotonic,
) -> _Result:
    """call(poll) with the poll that `cancel` and `progress` need (None when neither is given).

    `cancel` is looked at before the call and at the polls, and a set one raises Cancelled.
    `progress(done, total)` is called at most every PROGRESS_INTERVAL seconds, and once at the
    end with done == total when the total is known: `total`, or else the last one the poll saw.
    Each callback is called again only CALLBACK_COST_FACTOR times its last cost after it
    returned. Whatever either raises stops the call and propagates. `clock`: seconds, for tests.
    """
    if cancel is None and progress is None:
        return call(None)
    watcher = _Watcher(cancel, progress, clock)
    watcher.check_cancel()
    result = call(watcher.poll)
    watcher.finish(total)
    return result


def raise_if_cancelled(cancel: CancelFlag | None) -> None:
    if cancel is not None and cancel.is_set():
        raise Cancelled


class _Watcher:
    def __init__(self, cancel: CancelFlag | None, progress: Progress | None, clock: Clock) -> None:
        self._cancel = cancel
        self._progress = progress
        self._clock = clock
        self._cancel_due = 0.0  # when cancel is next looked at
        self._report_due = clock() + PROGRESS_INTERVAL
        self._last: tuple[int, int | None] | None = None  # what progress was last told
        self._total: int | None = None

    def poll(self, done: int, total: int | None) -> None:
        if total is not None:
            self._total = total
        now = self._clock()
        if self._cancel is not None and now >= self._cancel_due:
            self.check_cancel()
        if self._progress is not None and now >= self._report_due:
            self._report(done, total)

    def check_cancel(self) -> None:
        started = self._clock()
        raise_if_cancelled(self._cancel)
        ended = self._clock()
        self._cancel_due = ended + CALLBACK_COST_FACTOR * (ended - started)

    def finish(self, total: int | None) -> None:
        total = self._total if total is None else total
        if self._progress is not None and total is not None and self._last != (total, total):
            self._report(total, total)

    def _report(self, done: int, total: int | None) -> None:
        assert self._progress is not None
        self._last = (done, total)
        started = self._clock()
        self._progress(done, total)
        ended = self._clock()
        self._report_due = ended + max(PROGRESS_INTERVAL, CALLBACK_COST_FACTOR * (ended - started))

"""Runs the package's calls into the extension: a caller's `cancel` object and `progress` callback
become the extension's poll, which the calling thread runs every few milliseconds while the core
works (with Ctrl-C and the interpreter's other signal handlers, in the main thread)."""

from __future__ import annotations

import time
from collections.abc import Callable

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from talvik._types import CancelFlag


# Seconds between two progress calls, at the least.
PROGRESS_INTERVAL = 0.1

Poll = Callable[[int, int | None], None]
Progress = Callable[[int, int | None], object]


class Cancelled(Exception):
    """Raised when a call's `cancel` object was set."""


def run[Result](
    call: Callable[[Poll | None], Result],
    cancel: CancelFlag | None,
    progress: Progress | None = None,
    total: int | None = None,
) -> Result:
    """call(poll) with the poll that `cancel` and `progress` need (None when neither is given).

    `cancel` is looked at before the call and at every poll, and a set one raises Cancelled.
    `progress(done, total)` is called at most every PROGRESS_INTERVAL seconds, and once at the
    end with done == total when the total is known: `total`, or else the last one the poll saw.
    Whatever either raises stops the call and propagates.
    """
    raise_if_cancelled(cancel)
    if cancel is None and progress is None:
        return call(None)
    watcher = _Watcher(cancel, progress)
    result = call(watcher.poll)
    watcher.finish(total)
    return result


def raise_if_cancelled(cancel: CancelFlag | None) -> None:
    if cancel is not None and cancel.is_set():
        raise Cancelled


class _Watcher:
    def __init__(self, cancel: CancelFlag | None, progress: Progress | None) -> None:
        self._cancel = cancel
        self._progress = progress
        self._next_report = time.monotonic() + PROGRESS_INTERVAL
        self._last: tuple[int, int | None] | None = None  # what progress was last told
        self._total: int | None = None

    def poll(self, done: int, total: int | None) -> None:
        raise_if_cancelled(self._cancel)
        if total is not None:
            self._total = total
        if self._progress is None:
            return
        now = time.monotonic()
        if now >= self._next_report:
            self._next_report = now + PROGRESS_INTERVAL
            self._report(done, total)

    def finish(self, total: int | None) -> None:
        total = self._total if total is None else total
        if self._progress is not None and total is not None and self._last != (total, total):
            self._report(total, total)

    def _report(self, done: int, total: int | None) -> None:
        assert self._progress is not None
        self._last = (done, total)
        self._progress(done, total)

"""Coroutine twins of the package's functions, for asyncio (all but talvik.open, whose file
object does its work in its reads and writes).

``await talvik.aio.encrypt_file(...)`` takes the parameters of ``talvik.encrypt_file`` and raises
its errors; the work runs in a worker thread of the event loop's default executor, so the loop
goes on meanwhile. Cancelling the task that awaits it stops the call within milliseconds (the
call's own `cancel`, when given, stops it too, with talvik.Cancelled), waits for the worker to
let go of everything it holds (nothing of a pending output is left) and raises CancelledError.
`progress` is called on the event loop's thread; an exception from it stops the call and
propagates, as in the plain function.
"""

from __future__ import annotations

import asyncio
import functools
import threading
from collections.abc import Callable, Coroutine
from typing import Any, ParamSpec, TypeVar

import talvik
from talvik import _checks as check

TYPE_CHECKING = False
if TYPE_CHECKING:
    from talvik._types import CancelFlag, Progress

_P = ParamSpec("_P")
_R = TypeVar("_R")


class _Stop:
    """The cancel object the worker's call sees: set by the task's cancellation or a failed
    progress, or by the caller's own `cancel`."""

    def __init__(self, caller: CancelFlag | None) -> None:
        self._caller = caller
        self._stopped = threading.Event()

    def set(self) -> None:
        self._stopped.set()

    def is_set(self) -> bool:
        return self._stopped.is_set() or (self._caller is not None and self._caller.is_set())


class _LoopProgress:
    """Hands the worker's progress reports to the event loop's thread, keeping only the latest
    while one waits there; an exception from the caller's callback stops the call."""

    def __init__(
        self, loop: asyncio.AbstractEventLoop, progress: Progress, stop: _Stop
    ) -> None:
        self._loop = loop
        self._progress = progress
        self._stop = stop
        self._lock = threading.Lock()
        self._waiting: tuple[int, int | None] | None = None
        self.error: BaseException | None = None

    def __call__(self, done: int, total: int | None) -> None:  # on the worker's thread
        with self._lock:
            posted = self._waiting is not None
            self._waiting = (done, total)
        if not posted:
            self._loop.call_soon_threadsafe(self._report)

    def _report(self) -> None:  # on the loop's thread
        with self._lock:
            waiting, self._waiting = self._waiting, None
        if waiting is None or self.error is not None:
            return
        try:
            self._progress(*waiting)
        except BaseException as exc:  # noqa: BLE001 - raised again by the awaiting coroutine
            self.error = exc
            self._stop.set()


def _twin(function: Callable[_P, _R]) -> Callable[_P, Coroutine[Any, Any, _R]]:
    """The coroutine twin of `function`, whose `cancel` and `progress` are keyword-only."""
    name = function.__name__
    watchable = "cancel" in (function.__kwdefaults__ or {})

    @functools.wraps(function)
    async def twin(*args: _P.args, **kwargs: _P.kwargs) -> _R:
        loop = asyncio.get_running_loop()
        stop: _Stop | None = None
        progress: _LoopProgress | None = None
        if watchable:
            stop = _Stop(check.cancel(name, kwargs.get("cancel")))
            kwargs["cancel"] = stop
            report = check.progress(name, kwargs.get("progress"))
            if report is not None:
                progress = _LoopProgress(loop, report, stop)
                kwargs["progress"] = progress
        work = loop.run_in_executor(None, functools.partial(function, *args, **kwargs))
        try:
            result = await asyncio.shield(work)
        except asyncio.CancelledError:
            await _stopped(work, stop)
            raise
        except talvik.Cancelled:
            if progress is not None and progress.error is not None:
                raise progress.error from None
            raise
        if progress is not None and progress.error is not None:
            raise progress.error
        return result

    twin.__module__ = __name__
    twin.__doc__ = (
        f"Coroutine twin of talvik.{name}(), run in a worker thread; cancelling the task stops "
        f"the call.\n\n{function.__doc__}"
    )
    return twin


async def _stopped(work: asyncio.Future[Any], stop: _Stop | None) -> None:
    """Stops the worker's call and waits until it has ended, however often the task is
    cancelled meanwhile: until then it still holds its files."""
    if stop is not None:
        stop.set()
    while not work.done():
        try:
            await asyncio.shield(work)
        except asyncio.CancelledError:
            continue
        except BaseException:  # noqa: BLE001 - the call's end is all that matters here
            break
    if work.done() and not work.cancelled():
        work.exception()  # retrieved: the task's CancelledError is what the caller sees


decrypt_bytes = _twin(talvik.decrypt_bytes)
decrypt_file = _twin(talvik.decrypt_file)
encrypt_bytes = _twin(talvik.encrypt_bytes)
encrypt_file = _twin(talvik.encrypt_file)
extract_salt = _twin(talvik.extract_salt)
hash_password = _twin(talvik.hash_password)
read_container_header = _twin(talvik.read_container_header)
verify_password = _twin(talvik.verify_password)

__all__ = ["decrypt_bytes", "decrypt_file", "encrypt_bytes", "encrypt_file", "extract_salt",
           "hash_password", "read_container_header", "verify_password"]

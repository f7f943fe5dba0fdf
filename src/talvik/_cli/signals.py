"""How a signal ends the command: as it ends any Unix tool, so that its parent sees which one.

SIGINT, SIGTERM, SIGHUP and SIGQUIT stop the work by raising Stopped in the main thread; once the
pending output has been taken back, the terminal put back and the one-line message shown, the
command ends by that same signal with its default action (a shell loop then stops at Ctrl-C, as
it does for any other command). A reader of a pipe that goes away ends the command as SIGPIPE
ends `cat`: quietly. A signal that the command was started ignoring stays ignored.
"""

import os
import signal
import sys
import threading
from types import FrameType

from talvik import _windows

# Terminal closed (SIGHUP) and Ctrl-\ (SIGQUIT) stop a command like Ctrl-C, and so does Windows's
# Ctrl-Break (SIGBREAK); each system has some of them.
_INTERRUPTS = tuple(dict.fromkeys(_windows.interrupt_signals() + tuple(
    getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT")
    if hasattr(signal, name)
)))
# Where a process cannot end by a signal (Windows), it ends with the status a shell gives for one.
_STATUS_BASE = 128
_SIGPIPE = getattr(signal, "SIGPIPE", None)


class Stopped(KeyboardInterrupt):
    """A stopping signal arrived; `signum` says which."""

    def __init__(self, signum: int = signal.SIGINT) -> None:
        super().__init__(signum)
        self.signum = signum


class EndBySignal(Exception):
    """End the command by `signum`, with no message: what SIGPIPE would have done."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def broken_pipe() -> EndBySignal | None:
    """What ends the command once the reader of its output went away, where SIGPIPE exists."""
    return EndBySignal(_SIGPIPE) if _SIGPIPE is not None else None


class _Handler:
    """Raises Stopped for the first stopping signal, and lets later ones pass: the cleanup that
    the first one started must not be cut short."""

    def __init__(self) -> None:
        self.received: int | None = None

    def __call__(self, signum: int, frame: FrameType | None) -> None:
        if self.received is None:
            self.received = signum
            raise Stopped(signum)


def install_interrupt_handlers() -> None:
    """Every stopping signal stops cleanly (see stopping_signals); only the main thread can."""
    if threading.current_thread() is not threading.main_thread():
        return
    handler = _Handler()
    for number in stopping_signals():
        signal.signal(number, handler)


def stopping_signals() -> tuple[int, ...]:
    """The signals that stop the command: all but those it was started ignoring, which stay
    ignored, as `nohup` and `trap '' INT` ask. Handlers set here never ignore, so this holds
    however often it is asked."""
    return tuple(
        number for number in _INTERRUPTS if signal.getsignal(number) is not signal.SIG_IGN
    )


def signal_of(interruption: KeyboardInterrupt) -> int:
    """The signal behind an interruption: Ctrl-C for one raised before the handlers were set."""
    return interruption.signum if isinstance(interruption, Stopped) else signal.SIGINT


def end_by(signum: int) -> int:
    """End the process by `signum` with its default action, after flushing what it printed;
    returns the status that a shell would show for it where that cannot be done (Windows, or a
    signal blocked by whoever started the command)."""
    for stream in (sys.stdout, sys.stderr):
        try:
            if stream is not None:
                stream.flush()
        except (OSError, ValueError):
            pass
    if sys.platform != "win32" and threading.current_thread() is threading.main_thread():
        signal.signal(signum, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signum})
        signal.raise_signal(signum)
    return _STATUS_BASE + signum

"""A one-line progress display for file operations, redrawn in place on a terminal."""

from __future__ import annotations

import contextlib
import errno
import os
import signal
import sys
import threading
import time
from collections.abc import Callable, Iterator
from types import FrameType

from talvik._cli.terminal import another_is_asking, background_allowed

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from typing import TextIO

_UNITS = ("B", "KiB", "MiB", "GiB", "TiB")
_FALLBACK_COLUMNS = 80
_MIN_BAR_WIDTH = 10


def format_size(count: float) -> str:
    """`count` bytes in binary units: '512 B', '1.5 MiB'."""
    unit = 0
    while count >= 1024 and unit < len(_UNITS) - 1:
        count /= 1024
        unit += 1
    return f"{count:.0f} B" if unit == 0 else f"{count:.1f} {_UNITS[unit]}"


def format_duration(seconds: float) -> str:
    """Whole seconds as 'M:SS' or 'H:MM:SS'."""
    minutes, secs = divmod(int(seconds + 0.5), 60)
    hours, minutes = divmod(minutes, 60)
    return f"{hours}:{minutes:02d}:{secs:02d}" if hours else f"{minutes}:{secs:02d}"


# The fields that change as the work goes on have a fixed width, so that the bar keeps its width
# and place between redraws.
_SIZE_WIDTH = len("1023.9 MiB")
_RATE_WIDTH = _SIZE_WIDTH + len("/s")
_TIME_WIDTH = len("99:59:59")
_LONGEST_SHOWN_SECONDS = 100 * 3600 - 1


def _counts(fraction: float, done: str, total: str, speed: str, left: str) -> str:
    return (
        f"{fraction:4.0%} {done:>{_SIZE_WIDTH}} / {total} {speed:>{_RATE_WIDTH}}"
        f" {left:>{_TIME_WIDTH}} left"
    )


def render_progress(label: str, done: int, total: int | None, rate: float, width: int) -> str:
    """One progress line, at most `width` characters.

    With a known `total`: label, bar, percentage, bytes done of total, rate and time left, the bar
    in the same place and of the same width whatever the figures. Without one (the input is a
    pipe): label, bytes done and rate.
    """
    speed = f"{format_size(rate)}/s" if rate > 0 else "--/s"
    if total is None:
        return f"{label}  {format_size(done)}  {speed}"[:width]
    fraction = min(done / total, 1.0) if total > 0 else 1.0
    left = "--:--"
    if rate > 0:
        left = format_duration(min(max(total - done, 0) / rate, _LONGEST_SHOWN_SECONDS))
    counts = _counts(fraction, format_size(done), format_size(total), speed, left)
    widest_counts = len(_counts(0.0, "", format_size(total), "", ""))
    bar_width = width - len(label) - widest_counts - 6
    if bar_width < _MIN_BAR_WIDTH:
        return f"{label}  {counts}"[:width]
    filled = int(fraction * bar_width)
    return f"{label}  [{'#' * filled}{'.' * (bar_width - filled)}]  {counts}"


class ProgressLine:
    """Follows the bytes an operation has written and redraws one line on `stream`.

    Nothing is written while the key is derived, then the container header arrives at once; the
    rate is measured from the first bytes seen, so that neither distorts it.

    The line is drawn only while this process may draw on the terminal, checked at every redraw:
    in the foreground (a job sent to the background stops drawing, and never stops for it), and
    as the one command of those sharing the terminal that holds its drawing lock. `typed`: the
    input is typed on this terminal, which the line says once and then leaves to the typing.
    """

    def __init__(
        self,
        stream: TextIO,
        label: str,
        total: int | None,
        waiting_note: str,
        clock: Callable[[], float] = time.monotonic,
        *,
        typed: bool = False,
    ) -> None:
        self._stream: TextIO | None = stream
        self._label = label
        self._total = total
        self._waiting_note = waiting_note
        self._clock = clock
        self._started = clock()
        self._first_seen: tuple[float, int] | None = None
        self._drawn_length = 0
        self._width: int | None = None  # read again after the terminal is resized
        self._typed = typed
        self._owner = DrawingLock(self._fd())

    def update(self, done: int) -> None:
        """Redraw the line for `done` bytes, unless another command is asking for a password on
        the terminal: the next redraw after its question catches up."""
        if self._typed:
            if self._drawn_length == 0 and self._may_draw():
                self._draw(f"{self._label}  {TYPED_NOTE}")
                self._write("\n")
                self._drawn_length = -1  # said once; the typing has the line
            return
        if not self._may_draw():
            return
        now = self._clock()
        if done == 0:
            self._draw(f"{self._label}  {self._waiting_note}")
            return
        if self._first_seen is None:
            self._first_seen = (now, done)
        since, done_then = self._first_seen
        rate = (done - done_then) / (now - since) if now > since else 0.0
        self._draw(render_progress(self._label, done, self._total, rate, self._columns()))

    @contextlib.contextmanager
    def following_resizes(self) -> Iterator[None]:
        """Read the terminal's width again whenever the window changes size (SIGWINCH), where
        the system has the signal and this is the main thread."""
        in_main_thread = threading.current_thread() is threading.main_thread()
        if not hasattr(signal, "SIGWINCH") or not in_main_thread:
            yield
            return

        def resized(signum: int, frame: FrameType | None) -> None:
            self._width = None

        previous = signal.signal(signal.SIGWINCH, resized)
        try:
            yield
        finally:
            signal.signal(signal.SIGWINCH, previous)

    def finish(self, done: int) -> None:
        """Replace the line by a summary of the bytes moved and end it."""
        if self._may_draw():
            took = self._clock() - self._started
            self._draw(f"{self._label}  {format_size(done)} in {took:.1f} s")
            self._write("\n")
            self._drawn_length = 0
        self._owner.release()

    def abandon(self) -> None:
        """Clear the line, so that a message can follow on a line of its own."""
        if self._drawn_length > 0 and self._may_draw(owned_only=True):
            self._write(f"\r{' ' * self._drawn_length}\r")
        self._drawn_length = 0
        self._owner.release()

    def _fd(self) -> int:
        try:
            return self._stream.fileno() if self._stream is not None else -1
        except (OSError, ValueError):
            return -1  # not a file: no terminal to share

    def _may_draw(self, *, owned_only: bool = False) -> bool:
        fd = self._fd()
        if fd < 0:
            return True  # not a file: no terminal to share
        if not in_foreground(fd):
            return False
        if owned_only:
            return self._owner.held
        return not another_is_asking(fd) and self._owner.take()

    def _draw(self, line: str) -> None:
        # A line wider than the terminal wraps, and the next redraw would start below it.
        columns = self._columns()
        line = line[:columns]
        start, padding = "\r", " " * max(0, self._drawn_length - len(line))
        if self._drawn_length > columns:
            # The window narrowed: the last line drawn now wraps over several rows.
            rows_above = (self._drawn_length - 1) // (columns + 1)
            start, padding = ERASE_ROW + (UP + ERASE_ROW) * rows_above, ""
        # Counted before the write: a signal that arrives while the line is drawn, or just after,
        # must still find the line to clear (clearing one that was not drawn costs nothing).
        self._drawn_length = max(self._drawn_length, len(line))
        self._write(f"{start}{line}{padding}")
        self._drawn_length = len(line)

    def _write(self, text: str) -> None:
        """Write unless the terminal has gone (closed with the window): the work goes on. A
        write that finds the job sent to the background just now goes through rather than
        stopping the job (SIGTTOU blocked)."""
        if self._stream is None:
            return
        try:
            with background_allowed():
                self._stream.write(text)
                self._stream.flush()
        except OSError:
            self._stream = None

    def _columns(self) -> int:
        if self._width is None:
            try:
                columns = os.get_terminal_size(self._stream.fileno()).columns if self._stream else 0
            except (OSError, ValueError):
                columns = 0
            # One column short of the edge: writing the last column wraps on some terminals.
            self._width = (columns or _FALLBACK_COLUMNS) - 1
        return self._width


# What the line says, once, when the input is typed on the terminal.
TYPED_NOTE = "reading what is typed here; Ctrl-D on a line of its own ends it"
# Back to the start of the row and clear it; one row up.
ERASE_ROW = "\r\x1b[K"
UP = "\x1b[A"


def in_foreground(fd: int) -> bool:
    """Whether this process may draw on terminal `fd` without job control stopping it: it is in
    the terminal's foreground process group, or the terminal is not its controlling one."""
    if sys.platform == "win32":
        return True  # no process groups
    try:
        return os.tcgetpgrp(fd) == os.getpgrp()
    except OSError:
        return True  # not the controlling terminal: no job control there


class DrawingLock:
    """Which of the commands sharing a terminal draws its progress line: the one that holds a
    record lock on the terminal device. Linux only, where record locks and the flock() of
    prompts never interact; elsewhere every command draws."""

    # A byte of the device that nothing else locks.
    _OFFSET = 1 << 40

    def __init__(self, fd: int) -> None:
        self._fd = fd if sys.platform.startswith("linux") else -1
        self.held = self._fd < 0

    @classmethod
    def held_elsewhere(cls, fd: int) -> bool:
        """Whether another command draws its progress line on terminal `fd` now. For a command
        that draws none there itself: the test takes the lock and lets it go."""
        if not sys.platform.startswith("linux"):
            return False
        import fcntl

        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, cls._OFFSET)
        except OSError as exc:
            return exc.errno in (errno.EAGAIN, errno.EACCES)
        with contextlib.suppress(OSError):
            fcntl.lockf(fd, fcntl.LOCK_UN, 1, cls._OFFSET)
        return False

    def take(self) -> bool:
        if sys.platform == "win32" or self.held:
            return True
        import fcntl

        try:
            fcntl.lockf(self._fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, self._OFFSET)
        except OSError:
            return False
        self.held = True
        return True

    def release(self) -> None:
        if sys.platform == "win32" or self._fd < 0 or not self.held:
            return
        import fcntl

        with contextlib.suppress(OSError):
            fcntl.lockf(self._fd, fcntl.LOCK_UN, 1, self._OFFSET)
        self.held = False

"""Asking on the terminal without echo, when other commands may be asking on it too.

Two commands of one pipeline (`talvik decrypt old.tlv - | talvik encrypt - new.tlv`) share one
terminal. Each takes an exclusive lock on it for as long as it has echo off, so they ask one after
the other, and each puts back the settings it found: taken after the lock, those are never the
other command's echo-off settings. Stopped at a prompt (Ctrl-Z), a command gives the terminal
back as it found it; continued, it turns echo off again and asks again.
"""

from __future__ import annotations

import contextlib
import os
import signal
import sys
import threading
from collections.abc import Iterator
from types import FrameType

from talvik._cli.messages import STANDARD_INPUT, is_closed
from talvik._system import posix_only

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from typing import Any

_TERMINAL = "/dev/tty"
_CONSOLE_INPUT = "CONIN$"
_PSEUDO_TERMINALS = "/dev/pts"
# Reading stops here: a password is one short line, not a document.
MAX_LINE_BYTES = 64 * 1024


def terminal_available() -> bool:
    """True when a prompt can be shown without using standard input."""
    if sys.platform == "win32":
        return _console_available()
    try:
        os.close(os.open(_TERMINAL, os.O_RDWR | os.O_NOCTTY))
    except OSError:
        return False
    return True


def _console_available() -> bool:
    """Windows: whether the process has a console, which a prompt reads directly, whatever
    standard input is. Without one the prompt would read nothing for ever."""
    try:
        fd = os.open(_CONSOLE_INPUT, os.O_RDWR)
    except OSError:
        return False
    try:
        return os.isatty(fd)
    finally:
        os.close(fd)


def another_is_asking(fd: int) -> bool:
    """Whether a command holds terminal `fd` for a prompt (see quiet_terminal), so that what is
    drawn there now would be drawn over its question."""
    if sys.platform == "win32":
        return False  # no POSIX terminals, and no prompts that lock them
    try:
        import fcntl  # POSIX only

        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    except (ImportError, OSError):
        return False
    fcntl.flock(fd, fcntl.LOCK_UN)
    return False


def stdin_is_terminal() -> bool:
    return not is_closed(STANDARD_INPUT) and os.isatty(STANDARD_INPUT)


class Suspended(Exception):
    """A stop signal (Ctrl-Z, or touching the terminal from the background) arrived while
    asking; `signum` says which."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


class QuietTerminal:
    """The controlling terminal, locked and with echo off while held; see quiet_terminal().

    Stopped while it asks, it gives the terminal back as it found it, releases the lock and only
    then stops, so that no other command waits for a lock held by a stopped one; continued, it
    locks again, takes the settings current then, and asks again.
    """

    def __init__(self, fd: int, lock: int) -> None:
        self._fd = fd
        self._lock = lock
        self._saved: list[Any] | None = None  # the settings found, while they are changed
        self._prompt = b""

    def ask(self, prompt: str) -> bytes | None:
        """One line typed after `prompt`, or None when the input ends (Ctrl-D) before any was
        typed. Whatever happens, the cursor ends on a new line (on an interruption, once the
        settings are restored), so that what follows is not glued to the prompt."""
        while True:
            try:
                self.hold()
                self._prompt = prompt.encode(terminal_encoding(), "replace")
                os.write(self._fd, self._prompt)
                line = _read_line(self._fd)
            except Suspended as stop:
                self.stop(stop.signum)
                continue
            self.end_line()
            return line

    def hold(self) -> None:
        """Lock the terminal, then turn echo off in the settings that are current (waiting for
        a command that holds it); nothing if already held."""
        if sys.platform == "win32":
            raise posix_only()
        import fcntl  # POSIX only
        import termios

        if self._saved is not None:
            return
        fcntl.flock(self._lock, fcntl.LOCK_EX)
        try:
            saved = termios.tcgetattr(self._fd)
            # Flushed: what was typed before the prompt appeared was echoed, and is not the
            # answer. A line editor's settings (no canonical input, no CR to NL) are not a
            # prompt's: a line is what ends with Enter.
            termios.tcsetattr(self._fd, termios.TCSAFLUSH, quiet_settings(saved))
        except termios.error as exc:
            fcntl.flock(self._lock, fcntl.LOCK_UN)
            raise OSError(*exc.args) from None
        except BaseException:
            fcntl.flock(self._lock, fcntl.LOCK_UN)
            raise
        self._saved = saved

    def end_line(self) -> None:
        """End the line of a prompt still shown (the typed line break was not echoed)."""
        if self._prompt:
            self._prompt = b""
            with contextlib.suppress(OSError):
                os.write(self._fd, b"\n")

    def release(self) -> None:
        """Put back the settings found and unlock; first, since Ctrl-C or Ctrl-Z discards what
        the terminal has not shown yet, and changing its settings waits until that is done."""
        if sys.platform == "win32":
            raise posix_only()
        import fcntl
        import termios

        if self._saved is None:
            return
        saved, self._saved = self._saved, None
        with background_allowed(), contextlib.suppress(OSError, termios.error):
            termios.tcsetattr(self._fd, termios.TCSADRAIN, saved)
        self.end_line()
        fcntl.flock(self._lock, fcntl.LOCK_UN)

    def stop(self, signum: int) -> None:
        """Give the terminal back whole, then stop as the signal asks; returns once continued."""
        self.release()
        previous = signal.signal(signum, signal.SIG_DFL)
        try:
            os.kill(os.getpid(), signum)
        finally:
            signal.signal(signum, previous)


def quiet_settings(saved: list[Any]) -> list[Any]:
    """Terminal settings `saved` for a prompt: no echo, lines ended by Enter, Ctrl-C and Ctrl-Z
    working."""
    if sys.platform == "win32":
        raise posix_only()
    import termios

    quiet = list(saved)
    quiet[0] |= termios.ICRNL
    quiet[3] = (quiet[3] & ~termios.ECHO) | termios.ICANON | termios.ISIG
    return quiet


def terminal_encoding() -> str:
    """How text reaches the terminal: as the messages on standard error are encoded."""
    stream = sys.stderr
    return getattr(stream, "encoding", None) or "utf-8"


@contextlib.contextmanager
def background_allowed() -> Iterator[None]:
    """SIGTTOU blocked, so that a process in the background may put back settings it changed
    instead of stopping with the terminal left quiet."""
    if sys.platform == "win32" or threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTTOU})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


@contextlib.contextmanager
def quiet_terminal() -> Iterator[QuietTerminal]:
    """The controlling terminal, held for this process alone and with echo off while it asks,
    then left exactly as it was found.

    Raises:
        OSError: If there is no controlling terminal, or its settings cannot be read or changed.
    """
    if sys.platform == "win32":
        raise posix_only()
    fd = os.open(_TERMINAL, os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        lock = _lock_descriptor(fd)
        try:
            terminal = QuietTerminal(fd, lock)
            try:
                with _stop_signals():
                    yield terminal
            finally:
                terminal.release()
        finally:
            if lock != fd:
                os.close(lock)  # which also releases the lock
    finally:
        os.close(fd)


def _lock_descriptor(terminal: int) -> int:
    """A descriptor of the terminal device itself, to lock: every terminal is /dev/tty to the
    processes it controls, and a lock on /dev/tty would hold up prompts on every other terminal.
    Where the device cannot be found, the /dev/tty descriptor stands in."""
    if sys.platform == "win32":
        raise posix_only()
    path = _terminal_path()
    if path is not None:
        with contextlib.suppress(OSError):
            return os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_CLOEXEC)
    return terminal


def _terminal_path() -> str | None:
    """Where the controlling terminal is: the name of a standard stream that is it, or else
    (Linux) the pseudo-terminal with the device number that the kernel shows for the process."""
    if sys.platform == "win32":
        raise posix_only()
    for fd in range(3):
        if is_closed(fd) or not os.isatty(fd):
            continue
        try:
            os.tcgetpgrp(fd)  # succeeds on the controlling terminal only
            return os.ttyname(fd)
        except OSError:
            continue
    try:
        with open("/proc/self/stat", "rb") as status:
            fields = status.read()
        # After the command name in parentheses: state, parent, group, session, terminal.
        device = int(fields[fields.rindex(b")") + 1 :].split()[4])
        for name in os.listdir(_PSEUDO_TERMINALS):
            path = os.path.join(_PSEUDO_TERMINALS, name)
            if device and os.stat(path).st_rdev == device:
                return path
    except (OSError, ValueError, IndexError):
        pass
    return None


@contextlib.contextmanager
def _stop_signals() -> Iterator[None]:
    """Stop signals raise Suspended while asking, unless the command was started ignoring them
    (a shell without job control), or handlers cannot be set (not the main thread)."""
    names = ("SIGTSTP", "SIGTTIN", "SIGTTOU")
    wanted = []
    if threading.current_thread() is threading.main_thread():
        wanted = [getattr(signal, name) for name in names if hasattr(signal, name)]
        wanted = [number for number in wanted if signal.getsignal(number) is not signal.SIG_IGN]
    previous = {number: signal.signal(number, _suspend) for number in wanted}
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def _suspend(signum: int, frame: FrameType | None) -> None:
    raise Suspended(signum)


def _read_line(fd: int) -> bytes | None:
    """Bytes up to a line break; None when the input ends (Ctrl-D) before any was typed."""
    data = b""
    while not data.endswith(b"\n") and len(data) < MAX_LINE_BYTES:
        chunk = os.read(fd, MAX_LINE_BYTES)
        if not chunk:
            return data or None
        data += chunk
    return data

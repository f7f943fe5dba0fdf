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
import threading
from collections.abc import Iterator
from types import FrameType

from talvik._cli.messages import STANDARD_INPUT, is_closed

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from typing import Any

_TERMINAL = "/dev/tty"
_PSEUDO_TERMINALS = "/dev/pts"
# Reading stops here: a password is one short line, not a document.
MAX_LINE_BYTES = 64 * 1024


def terminal_available() -> bool:
    """True when a prompt can be shown without using standard input."""
    if os.name != "posix":
        return True  # the console is read directly, whatever standard input is
    try:
        os.close(os.open(_TERMINAL, os.O_RDWR | os.O_NOCTTY))
    except OSError:
        return False
    return True


def another_is_asking(fd: int) -> bool:
    """Whether a command holds terminal `fd` for a prompt (see quiet_terminal), so that what is
    drawn there now would be drawn over its question."""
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


class QuietTerminal:
    """The controlling terminal, locked and with echo off; see quiet_terminal()."""

    def __init__(self, fd: int, saved: list[Any]) -> None:
        import termios  # POSIX only

        self._fd = fd
        self._saved = saved
        self._quiet = list(saved)
        self._quiet[3] &= ~termios.ECHO
        self._prompt = b""

    def ask(self, prompt: str) -> bytes | None:
        """One line typed after `prompt`, or None when the input ends (Ctrl-D) before any was
        typed. Whatever happens, the cursor ends on a new line (on an interruption, once the
        settings are restored), so that what follows is not glued to the prompt."""
        self._prompt = prompt.encode()
        os.write(self._fd, self._prompt)
        line = _read_line(self._fd)
        self.end_line()
        return line

    def end_line(self) -> None:
        """End the line of a prompt still shown (the typed line break was not echoed)."""
        if self._prompt:
            self._prompt = b""
            os.write(self._fd, b"\n")

    def silence(self) -> None:
        import termios

        # Flushed: what was typed before the prompt appeared was echoed, and is not the answer.
        termios.tcsetattr(self._fd, termios.TCSAFLUSH, self._quiet)

    def restore(self) -> None:
        import termios

        termios.tcsetattr(self._fd, termios.TCSADRAIN, self._saved)

    def stop(self, signum: int, frame: FrameType | None) -> None:
        """On Ctrl-Z: give the terminal back as it was, then stop as the signal asks."""
        import termios

        with contextlib.suppress(OSError, termios.error):
            self.restore()
            if self._prompt:
                os.write(self._fd, b"\n")  # the prompt stays set: asked again when continued
        previous = signal.signal(signum, signal.SIG_DFL)
        try:
            os.kill(os.getpid(), signum)  # returns once continued
        finally:
            signal.signal(signum, previous)

    def resume(self, signum: int, frame: FrameType | None) -> None:
        """Continued (fg): echo off again, and the question asked again."""
        import termios

        with contextlib.suppress(OSError, termios.error):
            self.silence()
            if self._prompt:
                os.write(self._fd, self._prompt)


@contextlib.contextmanager
def quiet_terminal() -> Iterator[QuietTerminal]:
    """The controlling terminal, held for this process alone and with echo off until the block
    ends, then left exactly as it was found.

    Raises:
        OSError: If there is no controlling terminal, or its settings cannot be read or changed.
    """
    import fcntl  # POSIX only
    import termios

    fd = os.open(_TERMINAL, os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        lock = _lock_descriptor(fd)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX)
            try:
                terminal = QuietTerminal(fd, termios.tcgetattr(fd))
                terminal.silence()
            except termios.error as exc:
                raise OSError(*exc.args) from None
            try:
                with _stop_signals(terminal):
                    yield terminal
            finally:
                # Restored first: Ctrl-C or Ctrl-Z discards what the terminal has not shown yet,
                # and changing its settings waits until that is done.
                with contextlib.suppress(termios.error):
                    terminal.restore()
                terminal.end_line()
        finally:
            if lock != fd:
                os.close(lock)  # which also releases the lock
    finally:
        os.close(fd)


def _lock_descriptor(terminal: int) -> int:
    """A descriptor of the terminal device itself, to lock: every terminal is /dev/tty to the
    processes it controls, and a lock on /dev/tty would hold up prompts on every other terminal.
    Where the device cannot be found, the /dev/tty descriptor stands in."""
    path = _terminal_path()
    if path is not None:
        with contextlib.suppress(OSError):
            return os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_CLOEXEC)
    return terminal


def _terminal_path() -> str | None:
    """Where the controlling terminal is: the name of a standard stream that is it, or else
    (Linux) the pseudo-terminal with the device number that the kernel shows for the process."""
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
def _stop_signals(terminal: QuietTerminal) -> Iterator[None]:
    """Handle Ctrl-Z and continuing while asking, unless the command was started ignoring the
    stop signal (a shell without job control), or handlers cannot be set (not the main
    thread)."""
    wanted = []
    if threading.current_thread() is threading.main_thread() and hasattr(signal, "SIGTSTP"):
        if signal.getsignal(signal.SIGTSTP) is not signal.SIG_IGN:
            wanted = [(signal.SIGTSTP, terminal.stop), (signal.SIGCONT, terminal.resume)]
    previous = {number: signal.signal(number, handler) for number, handler in wanted}
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def _read_line(fd: int) -> bytes | None:
    """Bytes up to a line break; None when the input ends (Ctrl-D) before any was typed."""
    data = b""
    while not data.endswith(b"\n") and len(data) < MAX_LINE_BYTES:
        chunk = os.read(fd, MAX_LINE_BYTES)
        if not chunk:
            return data or None
        data += chunk
    return data

"""Where the command line takes passwords from: a prompt without echo, a file, or standard input.
Never from its arguments, which other users can read in the process list, and never from the data
being encrypted or decrypted."""

import contextlib
import getpass
import os
import sys
from collections.abc import Iterator
from typing import BinaryIO

# Longer passwords make verifiers that a container cannot record at low costs.
MAX_NEW_PASSWORD_BYTES = 1024
# Reading stops here: a password file is one short line, not a document.
_MAX_LINE_BYTES = 64 * 1024
# Editors on some systems start a UTF-8 file with this mark; nobody types it into a password.
BYTE_ORDER_MARK = b"\xef\xbb\xbf"
_TERMINAL = "/dev/tty"


class PasswordError(Exception):
    """No usable password could be obtained."""


def first_line(data: bytes) -> bytes:
    """The text before the first line break, without a leading byte-order mark; a CRLF break counts
    as one."""
    line = data.removeprefix(BYTE_ORDER_MARK).split(b"\n", 1)[0]
    return line[:-1] if line.endswith(b"\r") else line


def read_first_line(stream: BinaryIO) -> bytes | None:
    """The first line of `stream` (see first_line); None when the stream is empty."""
    data = stream.readline(_MAX_LINE_BYTES)
    return first_line(data) if data else None


def read_password_file(path: str) -> bytes:
    """The first line of the file at `path`.

    Raises:
        OSError: If the file cannot be read.
        PasswordError: If it is empty.
    """
    with open(path, "rb") as stream:
        password = read_first_line(stream)
    if password is None:
        raise PasswordError(f"password file '{path}' is empty")
    return password


def read_password_stream(stream: BinaryIO) -> bytes:
    """The first line of a non-interactive standard input."""
    password = read_first_line(stream)
    if password is None:
        raise PasswordError("no password on standard input")
    return password


def obtain_password(
    password_file: str | None, new: bool, stdin_carries: str | None = None
) -> bytes:
    """The password for one command, checked for what the library would get wrong silently.

    A `new` password (one that hashes or encrypts) must be non-empty and at most
    MAX_NEW_PASSWORD_BYTES long, and is asked twice at a prompt. When standard input carries
    something else (`stdin_carries` says what: the data, the hash string), the password comes
    from `password_file` or the terminal, never from standard input.
    """
    check_password_source(password_file, stdin_carries)
    if password_file is not None:
        password = read_password_file(password_file)
    elif stdin_carries is not None or sys.stdin.isatty():
        password = prompt_password(confirm=new)
    else:
        password = read_password_stream(sys.stdin.buffer)
    check_password(password, new)
    return password


def check_password_source(password_file: str | None, stdin_carries: str | None) -> None:
    """Refuse, before anything is read, a command whose password could only come from standard
    input when standard input carries something else (`stdin_carries` says what).

    Raises:
        PasswordError: If neither `password_file` nor a terminal can give the password instead.
    """
    if stdin_carries is None:
        return
    if password_file is None:
        if not terminal_available():
            raise PasswordError(
                f"standard input carries {stdin_carries}, so the password cannot come from it: "
                "give --password-file PATH, or run on a terminal to be asked"
            )
    elif names_standard_input(password_file):
        raise PasswordError(
            f"password file '{password_file}' is standard input, which carries {stdin_carries}"
        )


def names_standard_input(path: str) -> bool:
    """True when `path` is the file open as descriptor 0."""
    if path == "-":
        return True
    try:
        return os.path.samestat(os.stat(path), os.fstat(0))
    except (OSError, ValueError):
        return False


def terminal_available() -> bool:
    """True when a prompt can be shown without using standard input."""
    if os.name != "posix":
        return True  # the console is read directly, whatever standard input is
    try:
        os.close(os.open(_TERMINAL, os.O_RDWR | os.O_NOCTTY))
    except OSError:
        return False
    return True


def prompt_password(confirm: bool) -> bytes:
    """Ask on the terminal without echo; with `confirm`, ask twice and require the same answer.

    An empty answer ends the questions at once: it is refused for a new password anyway.
    """
    first = _ask("Password: ")
    if confirm and first:
        if _ask("Repeat password: ") != first:
            raise PasswordError("the passwords do not match")
    return first


def _ask(prompt: str) -> bytes:
    if os.name != "posix":
        return _ask_console(prompt)
    try:
        with _terminal() as terminal:
            return _read_without_echo(terminal, prompt)
    except OSError:
        raise PasswordError("cannot read a password from the terminal") from None


def _ask_console(prompt: str) -> bytes:
    try:
        return getpass.getpass(prompt).encode("utf-8")
    except EOFError:
        raise PasswordError("no password given") from None
    except UnicodeError:
        raise PasswordError("the password is not valid text") from None


@contextlib.contextmanager
def _terminal() -> Iterator[int]:
    fd = os.open(_TERMINAL, os.O_RDWR | os.O_NOCTTY)
    try:
        yield fd
    finally:
        os.close(fd)


def _read_without_echo(terminal: int, prompt: str) -> bytes:
    """One line typed at `terminal`, which is left as it was found. Whatever happens, the cursor
    ends on a new line, so that what follows (an error, an interruption) is not glued to the
    prompt."""
    import termios  # POSIX only

    saved = termios.tcgetattr(terminal)
    quiet = list(saved)
    quiet[3] &= ~termios.ECHO
    termios.tcsetattr(terminal, termios.TCSAFLUSH, quiet)
    try:
        os.write(terminal, prompt.encode())
        line = _read_line(terminal)
    finally:
        termios.tcsetattr(terminal, termios.TCSAFLUSH, saved)
        os.write(terminal, b"\n")
    if line is None:
        raise PasswordError("no password given")
    return first_line(line)


def _read_line(fd: int) -> bytes | None:
    """Bytes up to a line break; None when the input ends (Ctrl-D) before any was typed."""
    data = b""
    while not data.endswith(b"\n") and len(data) < _MAX_LINE_BYTES:
        chunk = os.read(fd, _MAX_LINE_BYTES)
        if not chunk:
            return data or None
        data += chunk
    return data


def check_password(password: bytes, new: bool) -> None:
    if b"\0" in password:
        # The core reads a password only up to its first NUL byte.
        raise PasswordError("the password contains a NUL byte")
    if new and not password:
        raise PasswordError("the password is empty")
    if new and len(password) > MAX_NEW_PASSWORD_BYTES:
        raise PasswordError(f"the password is longer than {MAX_NEW_PASSWORD_BYTES} bytes")

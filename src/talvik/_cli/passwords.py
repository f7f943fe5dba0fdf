"""Where the command line takes passwords from: a prompt without echo, a file, or standard input.
Never from its arguments, which other users can read in the process list, and never from the data
being encrypted or decrypted."""

from __future__ import annotations

import os
import sys

from talvik._checks import MAX_PASSWORD_BYTES
from talvik._cli.messages import STANDARD_INPUT, is_closed, quote
from talvik._destination import STANDARD_STREAM
from talvik._cli.terminal import MAX_LINE_BYTES, quiet_terminal, stdin_is_terminal, terminal_available

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from typing import BinaryIO

# Longer passwords make verifiers that a container cannot record at low costs.
MAX_NEW_PASSWORD_BYTES = 1024
# Editors on some systems start a UTF-8 file with this mark; nobody types it into a password.
BYTE_ORDER_MARK = b"\xef\xbb\xbf"


class PasswordError(Exception):
    """No usable password could be obtained."""


def first_line(data: bytes) -> bytes:
    """The text before the first line break, without a leading byte-order mark; a CRLF break counts
    as one."""
    line = data.removeprefix(BYTE_ORDER_MARK).split(b"\n", 1)[0]
    return line[:-1] if line.endswith(b"\r") else line


def read_first_line(stream: BinaryIO) -> bytes | None:
    """The first line of `stream` (see first_line); None when the stream is empty."""
    data = stream.readline(MAX_LINE_BYTES)
    return first_line(data) if data else None


def read_password_file(path: str) -> bytes:
    """The first line of the file at `path`; '-' is standard input.

    Raises:
        OSError: If the file cannot be read.
        PasswordError: If it is empty, or standard input was closed.
    """
    if path == STANDARD_STREAM:
        return read_password_stream()
    with open(path, "rb") as stream:
        password = read_first_line(stream)
    if password is None:
        raise PasswordError(f"password file {quote(path)} is empty")
    return password


def read_password_stream() -> bytes:
    """The first line of a standard input that is not a terminal."""
    if is_closed(STANDARD_INPUT):
        raise PasswordError("no password: standard input is closed")
    password = read_first_line(sys.stdin.buffer)
    if password is None:
        raise PasswordError("no password on standard input")
    return password


def obtain_password(
    password_file: str | None, new: bool, stdin_carries: str | None = None, about: str = ""
) -> bytes:
    """The password for one command, checked for what the library would get wrong silently.

    A `new` password (one that hashes or encrypts) must be non-empty and at most
    MAX_NEW_PASSWORD_BYTES long, and is asked twice at a prompt, which says what it is for with
    `about` (see prompt_password). When standard input carries something else (`stdin_carries`
    says what: the data, the hash string), the password comes from `password_file` or the
    terminal, never from standard input; a closed standard input is passed over for the terminal.
    """
    check_password_source(password_file, stdin_carries)
    if password_file is not None:
        password = read_password_file(password_file)
    elif stdin_carries is not None or stdin_is_terminal() or _only_terminal_left():
        password = prompt_password(new, about)
    else:
        password = read_password_stream()
    check_password(password, new)
    return password


def _only_terminal_left() -> bool:
    return is_closed(STANDARD_INPUT) and terminal_available()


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
            f"password file {quote(password_file)} is standard input, which carries "
            f"{stdin_carries}"
        )


def names_standard_input(path: str) -> bool:
    """True when `path` is the file open as descriptor 0."""
    if path == STANDARD_STREAM:
        return True
    try:
        info = os.stat(path)
    except (OSError, ValueError):
        return False
    return is_standard_input(info)


def is_standard_input(info: os.stat_result) -> bool:
    """True when `info` is the status of the file open as descriptor 0."""
    if is_closed(STANDARD_INPUT):
        return False  # descriptor 0 is the null device, standing in
    try:
        return os.path.samestat(info, os.fstat(STANDARD_INPUT))
    except OSError:
        return False


def prompt_password(confirm: bool, about: str = "") -> bytes:
    """Ask on the terminal without echo, "Password{about}: ", or for a new password with
    `confirm`, asking twice and requiring the same answer.

    An empty answer ends the questions at once: it is refused for a new password anyway.
    """
    question = f"New password{about}: " if confirm else f"Password{about}: "
    if os.name != "posix":
        if not terminal_available():
            raise PasswordError("cannot read a password from the terminal")
        return _ask_console(question, f"Repeat new password{about}: " if confirm else None)
    try:
        with quiet_terminal() as terminal:
            first = _answer(terminal.ask(question))
            if confirm and first:
                if _answer(terminal.ask(f"Repeat new password{about}: ")) != first:
                    raise PasswordError("the passwords do not match")
    except OSError:
        raise PasswordError("cannot read a password from the terminal") from None
    return first


def _answer(line: bytes | None) -> bytes:
    if line is None:
        raise PasswordError("no password given")
    return first_line(line)


def _ask_console(question: str, repeat: str | None) -> bytes:
    import getpass  # here: only a console without POSIX terminals asks through it

    try:
        first = getpass.getpass(question).encode("utf-8")
        if repeat is not None and first and getpass.getpass(repeat).encode("utf-8") != first:
            raise PasswordError("the passwords do not match")
    except EOFError:
        raise PasswordError("no password given") from None
    except UnicodeError:
        raise PasswordError("the password is not valid text") from None
    return first


def check_password(password: bytes, new: bool) -> None:
    if b"\0" in password:
        # The core reads a password only up to its first NUL byte.
        raise PasswordError("the password contains a NUL byte")
    if new and not password:
        raise PasswordError("the password is empty")
    if new and len(password) > MAX_NEW_PASSWORD_BYTES:
        raise PasswordError(f"the password is longer than {MAX_NEW_PASSWORD_BYTES} bytes")
    if len(password) > MAX_PASSWORD_BYTES:
        # No container or hash of ours has one; hashing it would take time and memory in
        # proportion to its length.
        raise PasswordError(f"the password is longer than {MAX_PASSWORD_BYTES} bytes")

"""Where the command line takes passwords from: a prompt without echo, a file, or standard input.
Never from its arguments, which other users can read in the process list."""

import getpass
import sys
from typing import BinaryIO

# Longer passwords make verifiers that a container cannot record at low costs.
MAX_NEW_PASSWORD_BYTES = 1024
# Reading stops here: a password file is one short line, not a document.
_MAX_LINE_BYTES = 64 * 1024


class PasswordError(Exception):
    """No usable password could be obtained."""


def first_line(data: bytes) -> bytes:
    """The text before the first line break; a CRLF break counts as one."""
    line = data.split(b"\n", 1)[0]
    return line[:-1] if line.endswith(b"\r") else line


def read_password_file(path: str) -> bytes:
    """The first line of the file at `path`.

    Raises:
        OSError: If the file cannot be read.
        PasswordError: If it is empty.
    """
    with open(path, "rb") as stream:
        data = stream.readline(_MAX_LINE_BYTES)
    if not data:
        raise PasswordError(f"password file '{path}' is empty")
    return first_line(data)


def read_password_stream(stream: BinaryIO) -> bytes:
    """The first line of a non-interactive standard input."""
    data = stream.readline(_MAX_LINE_BYTES)
    if not data:
        raise PasswordError("no password on standard input")
    return first_line(data)


def prompt_password(confirm: bool) -> bytes:
    """Ask on the terminal without echo; with `confirm`, ask twice and require the same answer."""
    try:
        first = getpass.getpass("Password: ")
        if confirm and getpass.getpass("Repeat password: ") != first:
            raise PasswordError("the passwords do not match")
        return first.encode("utf-8")
    except EOFError:
        raise PasswordError("no password given") from None
    except UnicodeError:
        raise PasswordError("the password is not valid text") from None


def obtain_password(password_file: str | None, new: bool) -> bytes:
    """The password for one command, checked for what the library would get wrong silently.

    A `new` password (one that hashes or encrypts) is asked twice at a prompt and must be
    non-empty and at most MAX_NEW_PASSWORD_BYTES long.
    """
    if password_file is not None:
        password = read_password_file(password_file)
    elif sys.stdin.isatty():
        password = prompt_password(confirm=new)
    else:
        password = read_password_stream(sys.stdin.buffer)
    check_password(password, new)
    return password


def check_password(password: bytes, new: bool) -> None:
    if b"\0" in password:
        # The core reads a password only up to its first NUL byte.
        raise PasswordError("the password contains a NUL byte")
    if new and not password:
        raise PasswordError("the password is empty")
    if new and len(password) > MAX_NEW_PASSWORD_BYTES:
        raise PasswordError(f"the password is longer than {MAX_NEW_PASSWORD_BYTES} bytes")

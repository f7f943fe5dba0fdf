"""What the command says and where: its exit statuses, its one-line messages, the names in them
quoted so that no name can pass for something else, and the standard streams it found closed."""

import contextlib
import enum
import errno
import itertools
import os
import sys

from talvik._cli.signals import broken_pipe

PROG = "talvik"


class ExitCode(enum.IntEnum):
    OK = 0
    MISMATCH = 1
    USAGE = 2
    WRONG_PASSWORD = 3
    MALFORMED_INPUT = 4
    IO_ERROR = 5
    FAILED = 6


class CliError(Exception):
    """An expected failure: reported as one line, ending the command with `code`."""

    def __init__(self, code: ExitCode, message: str) -> None:
        super().__init__(message)
        self.code = code
        self.message = message


STANDARD_INPUT, STANDARD_OUTPUT, STANDARD_ERROR = 0, 1, 2
_STANDARD_NAMES = {
    STANDARD_INPUT: "standard input",
    STANDARD_OUTPUT: "standard output",
    STANDARD_ERROR: "standard error",
}
_closed: set[int] = set()


def occupy_closed_streams() -> None:
    """Note which standard descriptors the command was started without, and open the null device
    on each: a file opened later would otherwise take the number, and receive what was meant for
    the stream (a message into the output file, say)."""
    for fd in _STANDARD_NAMES:
        try:
            os.fstat(fd)
        except OSError:
            _closed.add(fd)
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)


def is_closed(fd: int) -> bool:
    """Whether standard descriptor `fd` was closed when the command started."""
    return fd in _closed


def require_open(fd: int, purpose: str) -> None:
    """Refuse a command that needs standard descriptor `fd` for `purpose` when it was closed:
    a usage error for standard input, which the caller did not give, an I/O error otherwise."""
    if fd not in _closed:
        return
    code = ExitCode.USAGE if fd == STANDARD_INPUT else ExitCode.IO_ERROR
    raise CliError(code, f"{purpose}: {_STANDARD_NAMES[fd]} is closed")


# What $'...' spells with a letter; every other character that needs it is spelt by its number.
_NAMED_ESCAPES = {
    "\a": "\\a", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\v": "\\v", "\f": "\\f", "\r": "\\r",
    "\x1b": "\\e", "'": "\\'", "\\": "\\\\",
}
_ESCAPED_BYTES = range(0xDC80, 0xDD00)  # how os.fsdecode keeps bytes that are not UTF-8


def quote(name: str) -> str:
    """`name` for a message, in a form the shell reads back as the same name.

    'name' when every character shows as itself; otherwise each run of control characters,
    quotes and bytes that are not UTF-8 is spelt out in $'...', so that no name can move the
    cursor, colour the terminal, break a message in two or close the quotes around it.
    """
    try:
        text = os.fsencode(name).decode("utf-8", "surrogateescape")
    except UnicodeError:
        text = name  # not a name from the system: each odd character is spelt by its number
    encoding = _message_encoding()
    parts = []
    for needs_escape, run in itertools.groupby(
        text, key=lambda character: _needs_escape(character) or not _shows_in(character, encoding)
    ):
        characters = "".join(run)
        if needs_escape:
            parts.append("$'" + "".join(_escape_in(c, encoding) for c in characters) + "'")
        else:
            parts.append(f"'{characters}'")
    return "".join(parts) or "''"


def quoted_name(name: object) -> str:
    """A path (str or bytes) or a descriptor as the user gave it, quoted for a message."""
    if isinstance(name, (str, bytes)):
        return quote(os.fsdecode(name))
    return quote(str(name))


def cannot(action: str, name: object, exc: OSError) -> str:
    """A failure to read or write `name`, with the system's reason."""
    return f"cannot {action} {quoted_name(name)}: {exc.strerror}"


def one_line(text: str) -> str:
    """`text` with any character that does not show as itself spelt out, as in quote()."""
    return "".join(character if character.isprintable() else _escape(character)
                   for character in text)


def _message_encoding() -> str:
    """How messages reach standard error; a character it cannot carry is spelt out."""
    return getattr(sys.stderr, "encoding", None) or "utf-8"


def _shows_in(character: str, encoding: str) -> bool:
    try:
        character.encode(encoding)
    except (UnicodeError, LookupError):
        return False
    return True


def _escape_in(character: str, encoding: str) -> str:
    """`character` spelt out; one that the encoding cannot carry as the bytes of its UTF-8 form,
    which the shell reads back as the same name."""
    if _needs_escape(character) or ord(character) in _ESCAPED_BYTES:
        return _escape(character)
    return "".join(f"\\x{byte:02X}" for byte in character.encode("utf-8"))


def _needs_escape(character: str) -> bool:
    return character == "'" or not character.isprintable()


def _escape(character: str) -> str:
    if character in _NAMED_ESCAPES:
        return _NAMED_ESCAPES[character]
    code = ord(character)
    if code in _ESCAPED_BYTES:
        return f"\\x{code - 0xDC00:02X}"
    if code < 0x80:
        return f"\\x{code:02X}"
    return f"\\u{code:04X}" if code <= 0xFFFF else f"\\U{code:08X}"


def say(line: str) -> None:
    """One line on standard error (see show), whatever characters `line` holds, started on a
    line of its own even while another command's prompt or progress line is on the same
    terminal."""
    show(("\n" if _another_holds_the_terminal() else "") + one_line(line) + "\n")


def _another_holds_the_terminal() -> bool:
    from talvik._cli.progress import DrawingLock  # which imports this module
    from talvik._cli.terminal import another_is_asking

    if is_closed(STANDARD_ERROR):
        return False
    try:
        if not os.isatty(STANDARD_ERROR):
            return False
        return another_is_asking(STANDARD_ERROR) or DrawingLock.held_elsewhere(STANDARD_ERROR)
    except OSError:
        return False


def show(text: str) -> None:
    """`text` on standard error; dropped when standard error is closed or gone (the terminal was
    closed), never sent anywhere else."""
    stream = sys.stderr
    if is_closed(STANDARD_ERROR) or stream is None:
        return
    with contextlib.suppress(OSError, ValueError):
        stream.write(text)
        stream.flush()


def error_line(message: str) -> str:
    return f"{PROG}: error: {message}"


def write_output(text: str) -> None:
    """Write the command's own output; a failure to write it is the command's failure."""
    require_open(STANDARD_OUTPUT, "cannot write the result")
    stream = sys.stdout
    assert stream is not None  # None only when descriptor 1 was closed
    try:
        stream.write(text)
        stream.flush()
    except OSError as exc:
        # What could not be written must not be tried again when the interpreter exits.
        with contextlib.suppress(OSError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), stream.fileno())
        if exc.errno == errno.EPIPE and (ending := broken_pipe()) is not None:
            raise ending from None
        raise CliError(
            ExitCode.IO_ERROR, f"cannot write to standard output: {exc.strerror}"
        ) from None


def emit(line: str) -> None:
    """Print one line of the command's result (see write_output)."""
    write_output(line + "\n")

"""What a Python file object given to the file functions is, and the way through its methods.

A file object is used through its descriptor only when it is provably a plain file object over
an OS file: io.FileIO, or one of io's buffered or text wrappers of one, told by their exact
types (a subclass may keep its data anywhere). Every other object (compressors, TLS sockets'
makefile(), BytesIO, socket.makefile(), tar members, wrappers of any kind) has a descriptor, if
any, that is not where its data is, and is read and written through read/readinto/write, piece
by piece, through the core's streaming cipher.
"""

from __future__ import annotations

import codecs
import io
import os
import sys

from talvik._container import check_work_limit, parse_container_header
from talvik._underlying_file import _read_header, _write_all
from talvik._names import descriptor_named
from talvik._runner import raise_if_cancelled
from talvik._streams import begin_decrypting, begin_encrypting

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import IO

    from talvik._core import ext
    from talvik._types import CancelFlag, Progress

# What one step of the way through Python moves: large enough that the per-call cost vanishes.
PIECE = 1024 * 1024
_BUFFERED = (io.BufferedReader, io.BufferedWriter, io.BufferedRandom)


def is_plain_file_object(value: object) -> bool:
    """io.FileIO, or io's buffered or text wrappers over one: its descriptor is where its data is."""
    current = value
    while True:
        kind = type(current)
        if kind is io.FileIO:
            return True
        if kind in _BUFFERED:
            current = current.raw  # type: ignore[attr-defined]
        elif kind is io.TextIOWrapper:
            current = current.buffer  # type: ignore[attr-defined]
        else:
            return False


def through_methods(value: object, *, reading: bool) -> bool:
    """Whether the file functions must use `value` through its Python methods: any object but a
    plain file object, and one of those too when it reads from a file without positions, since
    what it has read ahead cannot be given back to its descriptor."""
    if isinstance(value, (str, bytes, os.PathLike, int)):
        return False
    if not is_plain_file_object(value):
        return True
    if reading and type(value) is not io.FileIO:
        try:
            return not value.seekable()  # type: ignore[attr-defined]
        except (OSError, ValueError):
            return True
    return False


def check_object(function: str, name: str, value: object, *, writing: bool) -> None:
    """TypeError naming the parameter, before any work, for an object that cannot be read (or
    written) through its methods."""
    if isinstance(value, io.TextIOBase):
        raise TypeError(f"{function}() argument '{name}' must be a binary file object, not text")
    methods = ("write",) if writing else ("readinto", "read")
    if not any(callable(getattr(value, m, None)) for m in methods):
        raise TypeError(
            f"{function}() argument '{name}' must be a path, a descriptor or a binary file "
            f"object with {' or '.join(m + '()' for m in methods)}, not {type(value).__name__}"
        )


def reader_of(file: IO[bytes]) -> Callable[[int], bytes]:
    """read(n) through the object's own methods; b"" only at its end."""
    readinto = getattr(file, "readinto", None)

    def read(n: int) -> bytes:
        chunk: bytes | None
        if readinto is None:
            chunk = file.read(n)
        else:
            buffer = bytearray(n)
            got = readinto(buffer)
            chunk = None if got is None else bytes(memoryview(buffer)[:got])
        if chunk is None:
            raise BlockingIOError("the input file object has no data yet (non-blocking)")
        return chunk

    return read


def writer_of(file: IO[bytes]) -> Callable[[bytes], None]:
    return lambda data: _write_all(file, data)


def descriptor_reader(fd: int) -> Callable[[int], bytes]:
    return lambda n: os.read(fd, n)


def descriptor_writer(fd: int) -> Callable[[bytes], None]:
    def write(data: bytes) -> None:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view) :]

    return write


class Progressing:
    """Cancel and progress for a pump: looked at between pieces."""

    def __init__(self, cancel: CancelFlag | None, progress: Progress | None) -> None:
        self.cancel, self.progress, self.done = cancel, progress, 0

    def step(self, n: int) -> None:
        raise_if_cancelled(self.cancel)
        self.done += n
        if self.progress is not None:
            self.progress(self.done, None)

    def finish(self) -> None:
        if self.progress is not None:
            self.progress(self.done, self.done)


def encrypt_through(
    function: str, read: Callable[[int], bytes], write: Callable[[bytes], None],
    password: bytes, cost: int, threads: int, watch: Progressing,
) -> None:
    """The plaintext from `read` as a container into `write`: the header, then whole blocks."""
    raise_if_cancelled(watch.cancel)
    stream, header = begin_encrypting(function, password, cost, threads)
    write(header)
    _pump(stream, read, write, watch)


def decrypt_through(
    function: str, file: IO[bytes] | None, read: Callable[[int], bytes],
    write_opened: Callable[[], Callable[[bytes], None]], password: bytes, threads: int,
    max_cost: int | None, watch: Progressing,
) -> None:
    """The container from `read` decrypted into the writer that `write_opened` gives, which is
    asked for only once the password is known to be right."""
    raise_if_cancelled(watch.cancel)
    raw_header = _read_header(_Reading(read) if file is None else file)  # type: ignore[arg-type]
    check_work_limit(parse_container_header(raw_header), max_cost)
    stream = begin_decrypting(function, raw_header, password, threads)
    _pump(stream, read, write_opened(), watch)


def _pump(
    stream: ext.CipherStream, read: Callable[[int], bytes], write: Callable[[bytes], None],
    watch: Progressing,
) -> None:
    """Every piece from `read` through `stream` into `write`, then the stream's last block."""
    while chunk := read(PIECE):
        out = stream.update(chunk)
        if out:
            write(out)
        watch.step(len(chunk))
    write(stream.finish())
    watch.finish()


class _Reading:
    """A read(n) callable as the minimal file object the header reader takes."""

    def __init__(self, read: Callable[[int], bytes]) -> None:
        self.read = read


# ---- what sys.stdin read ahead of descriptor 0 ------------------------------------------------

STANDARD_INPUT = 0
# Codecs whose decoding, in these error modes, gives back exactly the bytes it was given when
# encoded again.
# cp1252: the code page of most Western Windows installations, whose standard streams use it; each
# byte it decodes encodes back to itself (those it lacks fail, or are escaped and come back).
_EXACT_CODECS = ("utf-8", "ascii", "iso8859-1", "cp1252")
_EXACT_ERRORS = ("strict", "surrogateescape")


def stands_for_standard_input(source: object) -> bool:
    """`source` names descriptor 0: "-", 0, a name that reaches it, or sys.stdin.buffer."""
    if isinstance(source, bool):
        return False
    if isinstance(source, int):
        return source == STANDARD_INPUT
    if isinstance(source, (str, bytes)):
        return descriptor_named(os.fsdecode(source), STANDARD_INPUT) == STANDARD_INPUT
    return sys.stdin is not None and source is getattr(sys.stdin, "buffer", None)


def take_standard_input_ahead(function: str) -> bytes:
    """What sys.stdin has read from descriptor 0 and not handed out, in order: its text layer's
    decoded text given back as bytes, then its buffer's bytes. ValueError, saying why, when the
    text cannot be given back exactly as it was read.

    Neither layer tells what it holds, so each is read to its end while descriptor 0 briefly
    stands for the null device: what comes back is exactly what they held.
    """
    text = sys.stdin
    buffer = getattr(text, "buffer", None)
    if text is None or buffer is None:
        return b""
    if type(buffer) not in (io.BufferedReader, io.BufferedRandom) or not _over_standard_input(
        buffer
    ):
        return b""
    exact_text = _text_given_back_exactly(text, buffer)
    saved = os.dup(STANDARD_INPUT)
    null = os.open(os.devnull, os.O_RDONLY)
    try:
        os.dup2(null, STANDARD_INPUT)
        ahead = buffer.read() or b""
        pending = text.read() if type(text) is io.TextIOWrapper else ""
    finally:
        os.dup2(saved, STANDARD_INPUT)
        os.close(saved)
        os.close(null)
    if pending and not exact_text:
        raise ValueError(
            f"{function}(): sys.stdin has read {len(pending)} characters of the input ahead "
            f"and cannot give them back exactly (encoding {text.encoding!r}, errors "
            f"{text.errors!r}, newlines {text.newlines!r}); read the password from "
            "sys.stdin.buffer instead"
        )
    given_back = pending.encode(text.encoding, text.errors or "strict") if pending else b""
    return given_back + ahead


def _over_standard_input(buffer: object) -> bool:
    raw = getattr(buffer, "raw", None)
    try:
        return type(raw) is io.FileIO and raw.fileno() == STANDARD_INPUT
    except (OSError, ValueError):
        return False


def _text_given_back_exactly(text: object, buffer: object) -> bool:
    """Whether the text layer's decoded text encodes back to the very bytes it came from: a
    lossless codec and error mode, and no newline translated."""
    if type(text) is not io.TextIOWrapper or text.buffer is not buffer:
        return False
    try:
        codec = codecs.lookup(text.encoding).name
    except LookupError:
        return False
    return codec in _EXACT_CODECS and text.errors in _EXACT_ERRORS and text.newlines in (None, "\n")


def prefixed(ahead: bytes, read: Callable[[int], bytes]) -> Callable[[int], bytes]:
    """read(n) that gives `ahead` first, then what `read` gives."""
    pending = [ahead] if ahead else []

    def read_after(n: int) -> bytes:
        if pending:
            return pending.pop()
        return read(n)

    return read_after

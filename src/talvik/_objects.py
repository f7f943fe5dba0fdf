"""What a Python file object given to the file functions is, and the way through its methods.

A file object is used through its descriptor only when it is provably a plain file object over
an OS file: io.FileIO, or one of io's buffered or text wrappers of one, told by their exact
types (a subclass may keep its data anywhere). Every other object (compressors, TLS sockets'
makefile(), BytesIO, socket.makefile(), tar members, wrappers of any kind) has a descriptor, if
any, that is not where its data is, and is read and written through read/readinto/write, piece
by piece, through the core's streaming cipher.
"""

from __future__ import annotations

import io
import os

from talvik._container import check_work_limit, parse_container_header
from talvik._container_file import _read_header, _write_all
from talvik._runner import raise_if_cancelled
from talvik._streams import begin_decrypting, begin_encrypting

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import IO

    from talvik._runner import Progress
    from talvik._types import CancelFlag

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
    while chunk := read(PIECE):
        sealed = stream.update(chunk)
        if sealed:
            write(sealed)
        watch.step(len(chunk))
    write(stream.finish())
    watch.finish()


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
    write = write_opened()
    while chunk := read(PIECE):
        plain = stream.update(chunk)
        if plain:
            write(plain)
        watch.step(len(chunk))
    write(stream.finish())
    watch.finish()


class _Reading:
    """A read(n) callable as the minimal file object the header reader takes."""

    def __init__(self, read: Callable[[int], bytes]) -> None:
        self.read = read

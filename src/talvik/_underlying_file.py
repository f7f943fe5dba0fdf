"""The underlying file of a container, read and written through its own methods."""

from __future__ import annotations

import errno
import io
import os

from talvik._container import header_size_so_far, parse_container_header

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from typing import IO


def _check_file_object(file: object, *, writing: bool) -> None:
    """A binary file object that can do what the mode asks; TypeError naming `file` otherwise."""
    if isinstance(file, io.TextIOBase):
        raise TypeError("open() argument 'file' must be a binary file object, not a text one")
    method = "write" if writing else "read"
    if not callable(getattr(file, method, None)):
        raise TypeError(
            f"open() argument 'file' must be a path or a binary file object with {method}(), "
            f"not {type(file).__name__}"
        )


def _seekable(file: IO[bytes]) -> bool:
    try:
        return bool(file.seekable())
    except (AttributeError, OSError, ValueError):
        return False


def _read_exact(file: IO[bytes], size: int) -> bytes:
    parts = []
    while size > 0:
        chunk = file.read(size)
        if chunk is None:
            raise BlockingIOError(errno.EAGAIN, "the underlying file has no data yet")
        if not chunk:
            break
        parts.append(chunk)
        size -= len(chunk)
    return b"".join(parts)


def _read_header(file: IO[bytes]) -> bytes:
    """The container header at the file's position, and not a byte more."""
    raw = bytearray()
    while (wanted := header_size_so_far(raw)) > len(raw):
        chunk = _read_exact(file, wanted - len(raw))
        if not chunk:
            break
        raw += chunk
    parse_container_header(raw)  # MalformedContainer unless it is a whole, usable header
    return bytes(raw)


def _write_all(file: IO[bytes], data: bytes) -> None:
    """Write every byte through the object's write(), which may take fewer at a time."""
    view = memoryview(data)
    while view:
        written = file.write(view)
        if written is None and not isinstance(file, io.RawIOBase):
            return  # a duck-typed writer that returns nothing has taken everything
        if not written:  # a raw stream's None or 0: it took nothing and would block
            raise BlockingIOError(errno.EAGAIN, "the output file object took no bytes")
        if written >= len(view):
            return
        view = view[written:]


def _write_all_fd(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view) :]

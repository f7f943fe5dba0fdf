"""talvik.open(): a TALVIK01 container as a binary or text stream, modelled on gzip.open().

Blocks are independent and numbered by payload offset, so a reader seeks to any block at a cost
that does not depend on the offset, and a writer streams without knowing the length. The cipher
runs in the core's streaming context (talvik._streams); this module only moves pieces between it
and the underlying file, through that file's own methods.
"""

from __future__ import annotations

import codecs
import errno
import io
import os

from talvik import _checks as check
from talvik._container import ContainerHeader, check_work_limit
from talvik._errors import MalformedContainer
from talvik._container import header_size_so_far, parse_container_header
from talvik._destination import Destination, open_destination
from talvik._system import os_error
from talvik._streams import begin_decrypting, begin_encrypting, piece

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    import sys
    if sys.version_info >= (3, 12):
        from collections.abc import Buffer
    else:  # the same protocol, for type checkers (which know this module without installing it)
        from typing_extensions import Buffer
    from types import TracebackType
    from typing import IO, Literal

    from talvik._core import ext
    from talvik._types import PathArgument, Text

BLOCK_SIZE = 1024
# What a read asks of the underlying file at the least, and what reading everything reads at once.
_READ_AHEAD = 64 * 1024
_READ_ALL_PIECE = 1024 * 1024
# Smaller writes are gathered up to this size before the cipher and the underlying write: a write
# call into the page cache costs as much as ciphering tens of KiB.
_WRITE_GATHER = 256 * 1024
_MODES = {
    "r": "r", "rb": "r", "rt": "r",
    "w": "w", "wb": "w", "wt": "w",
    "x": "x", "xb": "x", "xt": "x",
    "a": "a", "ab": "a", "at": "a",
}
_NOT_SEEKABLE = "the underlying file cannot seek: only forward seeks are possible"


if TYPE_CHECKING:
    from typing import overload

    from talvik._types import BinaryMode, TextMode
else:

    def overload(function: object) -> object:
        """typing.overload's effect at run time, without importing typing."""
        return function


@overload
def open(
    file: PathArgument | IO[bytes], mode: BinaryMode = "rb", *, password: Text, cost: int = 10,
    max_cost: int | None = None, threads: int = 1, encoding: None = None,
    errors: None = None, newline: None = None,
) -> ContainerFile: ...
@overload
def open(
    file: PathArgument | IO[bytes], mode: TextMode, *, password: Text, cost: int = 10,
    max_cost: int | None = None, threads: int = 1, encoding: str | None = None,
    errors: str | None = None, newline: str | None = None,
) -> io.TextIOWrapper: ...
@overload
def open(
    file: PathArgument | IO[bytes], mode: str, *, password: Text, cost: int = 10,
    max_cost: int | None = None, threads: int = 1, encoding: str | None = None,
    errors: str | None = None, newline: str | None = None,
) -> ContainerFile | io.TextIOWrapper: ...


def open(  # noqa: A001 - the name gzip.open, bz2.open and lzma.open have
    file: PathArgument | IO[bytes],
    mode: str = "rb",
    *,
    password: Text,
    cost: int = 10,
    max_cost: int | None = None,
    threads: int = 1,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
) -> ContainerFile | io.TextIOWrapper:
    """Open a TALVIK01 container as a file object, as gzip.open() opens a gzip file.

    Args:
        file:     A path (str, bytes or os.PathLike) or a binary file object, which is then read
                  or written through its own methods.
        mode:     "rb", "wb", "xb" or "ab" ("r", "w", "x", "a" alike) for a ContainerFile; "rt",
                  "wt", "xt" or "at" for an io.TextIOWrapper over one.
        password: str (taken as UTF-8), bytes or bytearray.
        cost:     The work factor of a new container (0-30, default 10).
        max_cost: Reading and appending: refuse a container that asks for more work (as for
                  decrypt_bytes()).
        threads:  Worker threads for the cipher of large pieces (default 1; 0 or less: one per
                  CPU core).
        encoding, errors, newline: As for io.TextIOWrapper, in text modes only.

    Writing to a path goes through a pending file that takes the path's place only when close()
    succeeds; an exception that leaves a ``with`` block discards it and the old file stays as it
    was. "x" refuses an existing path, at open and again at close(), which never replaces a file
    that appeared meanwhile (FileExistsError, and the output is discarded). "ab" appends to an
    existing container in place: it checks the password, then re-encrypts the last partial block
    (the file must be seekable); a missing path gets a new container.

    Raises:
        WrongPassword (a ValueError): The password does not open the container (reading,
            appending).
        ValueError: An unknown mode; a text argument in a binary mode.
        MalformedContainer: The file is not a TALVIK01 container.
        FileExistsError: "x" and the path exists (at open, or at close() if it appeared since).
        TypeError: An argument of the wrong type.
        OSError: The file cannot be opened.
    """
    kind = _MODES.get(mode) if isinstance(mode, str) else None
    if kind is None:
        raise ValueError(f"open(): invalid mode {mode!r}")
    text = "t" in mode
    if not text:
        for name, value in (("encoding", encoding), ("errors", errors), ("newline", newline)):
            if value is not None:
                raise ValueError(f"open(): argument '{name}' not supported in binary mode")
    binary = ContainerFile(
        file, kind, password=password, cost=cost, max_cost=max_cost, threads=threads
    )
    if not text:
        return binary
    try:
        text_encoding = io.text_encoding(encoding)
        if binary.writable() and binary.tell() == 0:
            binary.write(_byte_order_mark(text_encoding, errors))
        return _ContainerText(binary, encoding=text_encoding, errors=errors, newline=newline)
    except BaseException:
        binary._abandon()
        raise


class ContainerFile(io.BufferedIOBase):
    """A TALVIK01 container read or written as a binary stream; made by talvik.open().

    `header` is the container's ContainerHeader, `name` the path or the file object's name.
    Reading: read, read1, readinto, peek, readline and iteration; seek and tell give random
    access where the underlying file can seek, and only forward seeks elsewhere. Writing: the
    header goes out at once, the payload in whole blocks as they fill; close() writes the last
    block (flush() cannot: a short block is ciphered whole, so it waits for the end).
    """

    def __init__(
        self,
        file: PathArgument | IO[bytes],
        mode: Literal["r", "w", "x", "a"] | str = "r",
        *,
        password: Text,
        cost: int = 10,
        max_cost: int | None = None,
        threads: int = 1,
    ) -> None:
        super().__init__()
        if mode not in ("r", "w", "x", "a"):
            raise ValueError(f"ContainerFile(): invalid mode {mode!r}")
        self._writing = mode != "r"
        self._threads = check.integer("open", "threads", threads)
        self._raw: IO[bytes] | None = None
        self._owns_raw = False
        self._destination: Destination | None = None
        self._stream: ext.CipherStream | None = None
        self._payload_start: int | None = None  # where the payload begins in a seekable file
        self._position = 0  # payload offset of the caller
        self._buffer = b""  # plaintext read ahead, from _buffer_at on
        self._buffer_at = 0
        self._skip = 0  # plaintext to drop before the caller's position (after a seek)
        self._eof = False
        self._gathered = bytearray()  # plaintext written and not yet given to the cipher
        self._failed = False  # a write of sealed bytes failed: the container cannot be finished
        self.mode = {"r": "rb", "w": "wb", "x": "xb", "a": "ab"}[mode]
        self.header: ContainerHeader
        if isinstance(file, (str, bytes, os.PathLike)):
            self.name: str | bytes | int = os.fspath(file)
        else:
            _check_file_object(file, writing=self._writing)
            name = getattr(file, "name", "")
            self.name = name if isinstance(name, (str, bytes, int)) else ""
            self._raw = file
        try:
            if mode == "r":
                self._open_reading(file, check.password("open", password), max_cost)
            elif mode == "a" and not (self._raw is None and not os.path.lexists(self.name)):
                self._open_appending(file, check.password("open", password), max_cost)
            else:
                secret = check.new_password("open", password)
                self._open_writing(file, mode, secret, check.cost("open", cost))
        except BaseException:
            self._abandon()
            raise

    # ---- opening ------------------------------------------------------------------------------

    def _open_reading(self, file: object, password: bytes, max_cost: object) -> None:
        limit = check.max_cost("open", max_cost)
        if self._raw is None:
            self._raw = io.open(self.name, "rb", buffering=0)  # noqa: SIM115 - closed by close()
            self._owns_raw = True
        raw_header = _read_header(self._raw)
        self.header = parse_container_header(raw_header)
        check_work_limit(self.header, limit)
        self._stream = begin_decrypting("open", raw_header, password, self._threads)
        if _seekable(self._raw):
            self._payload_start = self._raw.tell()

    def _open_writing(self, file: object, mode: str, password: bytes, cost: int) -> None:
        stream, header = begin_encrypting("open", password, cost, self._threads)
        self.header = parse_container_header(header)
        if self._raw is None:
            if mode == "x" and os.path.lexists(self.name):
                raise os_error(FileExistsError, errno.EEXIST, self.name)
            self._destination = open_destination(self.name, exclusive=mode == "x")
        self._stream = stream
        self._send(header)

    def _open_appending(self, file: object, password: bytes, max_cost: object) -> None:
        limit = check.max_cost("open", max_cost)
        if self._raw is None:
            self._raw = io.open(self.name, "r+b", buffering=0)  # noqa: SIM115
            self._owns_raw = True
        raw = self._raw
        if not (_seekable(raw) and raw.readable()):
            raise io.UnsupportedOperation("open(): appending needs a readable, seekable file")
        raw.seek(0)
        raw_header = _read_header(raw)
        self.header = parse_container_header(raw_header)
        check_work_limit(self.header, limit)
        reader = begin_decrypting("open", raw_header, password, self._threads)
        payload_length = raw.seek(0, io.SEEK_END) - len(raw_header)
        last_block = payload_length // BLOCK_SIZE * BLOCK_SIZE
        raw.seek(len(raw_header) + last_block)
        sealed_tail = _read_exact(raw, payload_length - last_block)
        reader.seek(last_block)
        tail = reader.update(sealed_tail) + reader.finish()
        self._stream = reader.reversed()
        self._stream.seek(last_block)
        self._stream.update(tail)  # held until more bytes complete the block, or close()
        raw.seek(len(raw_header) + last_block)
        self._position = payload_length

    # ---- io.BufferedIOBase --------------------------------------------------------------------

    def readable(self) -> bool:
        self._check_open()
        return not self._writing

    def writable(self) -> bool:
        self._check_open()
        return self._writing

    def seekable(self) -> bool:
        self._check_open()
        return not self._writing and self._payload_start is not None

    def tell(self) -> int:
        self._check_open()
        return self._position

    def read(self, size: int | None = -1) -> bytes:
        if (size is not None and size > 0 and self._buffer_at >= len(self._buffer)
                and not (self._skip or self._eof or self._writing or self.closed)):
            # The usual call, with nothing read ahead: one read of the file serves it whole.
            plain = self._decrypted_piece(size)
            if len(plain) == size:
                self._position += size
                return plain
            self._buffer, self._buffer_at = plain, 0
        return self._read_served(size)

    def _read_served(self, size: int | None) -> bytes:
        self._check_reading()
        if size is None or size < 0:
            return self._read_all()
        parts = []
        wanted = size
        while wanted > 0:
            chunk = self._next_plaintext(wanted)
            if not chunk:
                break
            parts.append(chunk)
            wanted -= len(chunk)
        self._position += size - wanted
        return parts[0] if len(parts) == 1 else b"".join(parts)

    def read1(self, size: int = -1) -> bytes:
        self._check_reading()
        chunk = self._next_plaintext(_READ_AHEAD if size < 0 else size)
        self._position += len(chunk)
        return chunk

    def readinto(self, buffer: Buffer) -> int:
        return self._read_into(buffer, self.read)

    def readinto1(self, buffer: Buffer) -> int:
        return self._read_into(buffer, self.read1)

    def peek(self, size: int = 0) -> bytes:
        self._check_reading()
        if self._buffer_at >= len(self._buffer):
            self._buffer, self._buffer_at = self._decrypt_more(max(size, 1)), 0
        return self._buffer[self._buffer_at :]

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        self._check_reading()
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = self._position + offset
        elif whence == io.SEEK_END:
            if self._payload_start is None:
                raise io.UnsupportedOperation(_NOT_SEEKABLE)
            target = self._payload_length() + offset
        else:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if target < 0:
            raise ValueError(f"negative seek position {target}")
        if self._payload_start is None:
            self._seek_forward(target)
        elif target != self._position:
            self._seek_to(target)
        return self._position

    def write(self, data: Buffer) -> int:
        self._check_open()
        if not self._writing:
            raise io.UnsupportedOperation("write() on a container opened for reading")
        assert self._stream is not None
        self._check_not_failed()
        chunk = piece("ContainerFile.write", data)
        count = len(chunk) if not isinstance(chunk, memoryview) else chunk.nbytes
        if self._gathered or count < _WRITE_GATHER:
            self._gathered += chunk
            if len(self._gathered) >= _WRITE_GATHER:
                self._seal_gathered()
        else:
            self._send(self._stream.update(chunk))
        self._position += count
        return count

    def flush(self) -> None:
        """Pass on every whole block written so far (the last short one waits for close())."""
        self._check_open()
        if self._writing:
            self._seal_gathered()
            if self._raw is not None:
                self._flush_raw()

    def close(self) -> None:
        if self.closed:
            return
        try:
            if self._writing and self._stream is not None:
                self._seal_gathered()
                self._send(self._stream.finish())
                self._stream = None
                if self._destination is not None:
                    self._destination.commit()
                elif not self._owns_raw and self._raw is not None:
                    self._flush_raw()
        except BaseException:
            self._abandon()
            raise
        self._release()

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        if exc_type is not None and self._destination is not None:
            self._abandon()
        else:
            self.close()

    def __del__(self) -> None:
        # Only close() puts a pending file in place: one dropped unclosed is taken back.
        if getattr(self, "_destination", None) is not None and not self.closed:
            self._abandon()
        else:  # a file object written to is finished, as io's own objects finish theirs
            super().__del__()

    # ---- inner workings -----------------------------------------------------------------------

    def _abandon(self) -> None:
        """Take back a pending output and let go of everything; never raises."""
        if getattr(self, "_destination", None) is not None:
            assert self._destination is not None
            self._destination.discard()
        self._stream = None
        self._release()

    def _release(self) -> None:
        raw, self._raw = getattr(self, "_raw", None), None
        if raw is not None and self._owns_raw:
            try:
                raw.close()
            except OSError:
                pass
        self._destination = None
        self._buffer = b""
        super().close()

    def _check_open(self) -> None:
        if self.closed:
            raise ValueError("I/O operation on closed file.")

    def _check_reading(self) -> None:
        self._check_open()
        if self._writing:
            raise io.UnsupportedOperation("read() on a container opened for writing")

    def _seal_gathered(self) -> None:
        if self._gathered and self._stream is not None:
            gathered, self._gathered = self._gathered, bytearray()
            self._send(self._stream.update(gathered))

    def _send(self, data: bytes) -> None:
        self._check_not_failed()
        try:
            if self._destination is not None:
                _write_all_fd(self._destination.fd, data)
            elif data:
                assert self._raw is not None
                _write_all(self._raw, data)
        except BaseException:
            # Bytes the cipher handed out are lost: nothing after them may be passed off as whole.
            self._failed = True
            raise

    def _check_not_failed(self) -> None:
        if self._failed:
            raise OSError(errno.EIO, "an earlier write to the container failed; it is incomplete")

    def _flush_raw(self) -> None:
        flush = getattr(self._raw, "flush", None)
        if callable(flush):
            flush()

    def _next_plaintext(self, size: int) -> bytes:
        """Up to `size` bytes from the caller's position on; empty only at the end."""
        if self._buffer_at < len(self._buffer):
            start = self._buffer_at
            self._buffer_at = min(start + size, len(self._buffer))
            if start == 0 and self._buffer_at == len(self._buffer):
                chunk, self._buffer = self._buffer, b""
                self._buffer_at = 0
                return chunk
            return self._buffer[start : self._buffer_at]
        chunk = self._decrypt_more(size)
        if len(chunk) > size:
            self._buffer, self._buffer_at = chunk, size
            return chunk[:size]
        return chunk

    def _decrypt_more(self, size: int) -> bytes:
        """At least one byte of plaintext past what was served (up to about `size` + a block),
        or empty at the end; a seek's leftover is dropped first."""
        while not self._eof:
            plain = self._decrypted_piece(size + self._skip)
            if self._skip:
                dropped = min(self._skip, len(plain))
                plain, self._skip = plain[dropped:], self._skip - dropped
            if plain:
                return plain
        return b""

    def _decrypted_piece(self, size: int) -> bytes:
        """One read of the file, deciphered: the plaintext it completes, which the blocks of
        `size` bytes bound (empty while a block is not yet whole); at the end, the last block."""
        assert self._raw is not None and self._stream is not None
        stream = self._stream
        held = stream.held
        sealed = self._raw.read(max(-(-(size + held) // BLOCK_SIZE) * BLOCK_SIZE - held, 1))
        if sealed is None:
            raise BlockingIOError(errno.EAGAIN, "the underlying file has no data yet")
        if sealed:
            return stream.update(sealed)
        self._eof = True
        return stream.finish()

    def _read_all(self) -> bytes:
        parts = []
        while chunk := self._next_plaintext(_READ_ALL_PIECE):
            parts.append(chunk)
        data = b"".join(parts)
        self._position += len(data)
        return data

    def _read_into(self, buffer: object, read: object) -> int:
        with memoryview(buffer).cast("B") as view:  # type: ignore[arg-type]
            data = read(len(view))  # type: ignore[operator]
            view[: len(data)] = data
            return len(data)

    def _payload_length(self) -> int:
        assert self._raw is not None and self._payload_start is not None
        return self._raw.seek(0, io.SEEK_END) - self._payload_start

    def _seek_to(self, target: int) -> None:
        """Random access: the block that holds `target` is read from its own start."""
        assert self._raw is not None and self._stream is not None and self._payload_start is not None
        block = target // BLOCK_SIZE * BLOCK_SIZE
        self._raw.seek(self._payload_start + block)
        self._stream.seek(block)
        self._buffer, self._buffer_at = b"", 0
        self._skip = target - block
        self._eof = False
        self._position = target

    def _seek_forward(self, target: int) -> None:
        if target < self._position:
            raise io.UnsupportedOperation(_NOT_SEEKABLE)
        while self._position < target:
            if not self.read(min(target - self._position, _READ_ALL_PIECE)):
                break


class _ContainerText(io.TextIOWrapper):
    """The text layer of talvik.open(): an exception that leaves its ``with`` block, or dropping
    it unclosed, takes back a pending output rather than putting it in place."""

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        if exc_type is not None:
            self._abandon()
        else:
            self.close()

    def __del__(self) -> None:
        self._abandon()

    def _abandon(self) -> None:
        buffer = self.buffer
        if isinstance(buffer, ContainerFile) and buffer._destination is not None:
            buffer._abandon()
        else:
            try:
                self.close()
            except Exception:  # noqa: BLE001 - as io's own finalizer, during collection
                pass


def _byte_order_mark(encoding: str, errors: str | None) -> bytes:
    """What a UTF-16 or UTF-32 text starts with. io.TextIOWrapper writes it only over a buffer
    that can seek, which a container being written cannot; other codecs write their own."""
    if encoding == "locale":
        return b""
    codec = codecs.lookup(encoding)
    if codec.name not in ("utf-16", "utf-32"):
        return b""
    return codec.incrementalencoder(errors or "strict").encode("")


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


__all__ = ["ContainerFile", "MalformedContainer", "open"]

"""The reading side of a ContainerFile: deciphering pieces of the underlying file, and seeking
to any block where that file can seek."""

from __future__ import annotations

import errno
import io

from talvik import _checks as check
from talvik._container import check_work_limit, parse_container_header
from talvik._container_state import ContainerState
from talvik._core import BLOCK_SIZE
from talvik._streams import begin_decrypting
from talvik._underlying_file import _read_header, _seekable

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    import sys
    if sys.version_info >= (3, 12):
        from collections.abc import Buffer
    else:  # the same protocol, for type checkers (which know this module without installing it)
        from typing_extensions import Buffer

# What a read asks of the underlying file at the least, and what reading everything reads at once.
_READ_AHEAD = 64 * 1024
_READ_ALL_PIECE = 1024 * 1024
_NOT_SEEKABLE = "the underlying file cannot seek: only forward seeks are possible"


class ContainerReading(ContainerState):
    """read, read1, readinto, peek and seek of a ContainerFile opened for reading."""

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

    def _check_reading(self) -> None:
        self._check_open()
        if self._writing:
            raise io.UnsupportedOperation("read() on a container opened for writing")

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

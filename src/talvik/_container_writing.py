"""The writing side of a ContainerFile: a new container, or one appended to in place, sealed in
whole blocks as they fill and sent through the underlying file."""

from __future__ import annotations

import errno
import io
import os

from talvik import _checks as check
from talvik._container import check_work_limit, parse_container_header
from talvik._container_state import ContainerState
from talvik._core import BLOCK_SIZE
from talvik._destination import open_destination
from talvik._streams import begin_decrypting, begin_encrypting, piece
from talvik._system import os_error
from talvik._underlying_file import _read_exact, _read_header, _seekable, _write_all, _write_all_fd

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    import sys
    if sys.version_info >= (3, 12):
        from collections.abc import Buffer
    else:  # the same protocol, for type checkers (which know this module without installing it)
        from typing_extensions import Buffer

# Smaller writes are gathered up to this size before the cipher and the underlying write: a write
# call into the page cache costs as much as ciphering tens of KiB.
_WRITE_GATHER = 256 * 1024


class ContainerWriting(ContainerState):
    """write and flush of a ContainerFile opened for writing or appending."""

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

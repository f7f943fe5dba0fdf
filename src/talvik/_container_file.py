"""talvik.open(): a TALVIK01 container as a binary or text stream, modelled on gzip.open().

Blocks are independent and numbered by payload offset, so a reader seeks to any block at a cost
that does not depend on the offset, and a writer streams without knowing the length. The cipher
runs in the core's streaming context (talvik._streams); this module only moves pieces between it
and the underlying file, through that file's own methods.
"""

from __future__ import annotations

import codecs
import io
import os

from talvik import _checks as check
from talvik._container_reading import ContainerReading
from talvik._container_writing import ContainerWriting
from talvik._core import DEFAULT_COST
from talvik._errors import MalformedContainer
from talvik._underlying_file import _check_file_object

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from types import TracebackType
    from typing import IO, Literal

    from talvik._container import ContainerHeader
    from talvik._core import ext
    from talvik._destination import Destination
    from talvik._types import PathArgument, Text

_MODES = {
    "r": "r", "rb": "r", "rt": "r",
    "w": "w", "wb": "w", "wt": "w",
    "x": "x", "xb": "x", "xt": "x",
    "a": "a", "ab": "a", "at": "a",
}


if TYPE_CHECKING:
    from typing import overload

    from talvik._types import BinaryMode, TextMode
else:

    def overload(function: object) -> object:
        """typing.overload's effect at run time, without importing typing."""
        return function


@overload
def open(
    file: PathArgument | IO[bytes], mode: BinaryMode = "rb", *, password: Text, cost: int = DEFAULT_COST,
    max_cost: int | None = None, threads: int = 1, encoding: None = None,
    errors: None = None, newline: None = None,
) -> ContainerFile: ...
@overload
def open(
    file: PathArgument | IO[bytes], mode: TextMode, *, password: Text, cost: int = DEFAULT_COST,
    max_cost: int | None = None, threads: int = 1, encoding: str | None = None,
    errors: str | None = None, newline: str | None = None,
) -> io.TextIOWrapper: ...
@overload
def open(
    file: PathArgument | IO[bytes], mode: str, *, password: Text, cost: int = DEFAULT_COST,
    max_cost: int | None = None, threads: int = 1, encoding: str | None = None,
    errors: str | None = None, newline: str | None = None,
) -> ContainerFile | io.TextIOWrapper: ...


def open(  # noqa: A001 - the name gzip.open, bz2.open and lzma.open have
    file: PathArgument | IO[bytes],
    mode: str = "rb",
    *,
    password: Text,
    cost: int = DEFAULT_COST,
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


class ContainerFile(ContainerReading, ContainerWriting):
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
        cost: int = DEFAULT_COST,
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

    # ---- io.BufferedIOBase (read and write: ContainerReading, ContainerWriting) -------------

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


__all__ = ["ContainerFile", "MalformedContainer", "open"]

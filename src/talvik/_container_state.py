"""What the reading and writing sides of a ContainerFile share: its state and its open check."""

from __future__ import annotations

import io

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from typing import IO

    from talvik._container import ContainerHeader
    from talvik._core import ext
    from talvik._destination import Destination


class ContainerState(io.BufferedIOBase):
    """The attributes ContainerFile.__init__ sets, declared once for both of its sides."""

    # The state ContainerFile.__init__ sets up, shared by its reading and writing sides.
    _writing: bool
    _threads: int
    _raw: IO[bytes] | None
    _owns_raw: bool
    _destination: Destination | None
    _stream: ext.CipherStream | None
    _payload_start: int | None
    _position: int
    _buffer: bytes
    _buffer_at: int
    _skip: int
    _eof: bool
    _gathered: bytearray
    _failed: bool
    header: ContainerHeader
    name: str | bytes | int

    def _check_open(self) -> None:
        if self.closed:
            raise ValueError("I/O operation on closed file.")

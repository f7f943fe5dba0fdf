"""Reading the TALVIK01 container header without hashing: to tell data that is not a container
from a wrong password or an I/O failure before the core runs, and to estimate the work a container
asks for before doing it. The core parses the header and estimates the work (its one description
of the format); this module reads the header's bytes and names the result."""

from __future__ import annotations

import math
import os

from talvik import _checks as check
from talvik._core import ext
from talvik._errors import MalformedContainer as MalformedContainer
from talvik._errors import WorkLimitExceeded
from talvik._runner import raise_if_cancelled, run

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from typing import IO

    from talvik._types import CancelFlag, FileArgument, Poll

# magic, salt length, cost, verifier length, and the largest salt and verifier the fields allow.
MAX_HEADER_SIZE: int = ext.MAX_HEADER_SIZE
# The hash runs 2^(cost mod 32) rounds: it uses the cost's low five bits.
_COST_BITS = 0b11111


class ContainerHeader:
    """The fields of a TALVIK01 container's header (read-only; compared, hashed, shown and pickled
    by their values)."""

    # A plain class rather than a frozen dataclass, whose module takes long to import.
    __slots__ = ("_fields",)
    __match_args__ = ("salt", "cost", "verifier_length", "header_size")

    def __init__(self, salt: bytes, cost: int, verifier_length: int, header_size: int) -> None:
        self._fields = (salt, cost, verifier_length, header_size)

    @property
    def salt(self) -> bytes:
        return self._fields[0]

    @property
    def cost(self) -> int:
        """As recorded: the hash uses its low five bits."""
        return self._fields[1]

    @property
    def verifier_length(self) -> int:
        return self._fields[2]

    @property
    def header_size(self) -> int:
        """Bytes before the payload."""
        return self._fields[3]

    def __repr__(self) -> str:
        shown = (f"{name}={value!r}" for name, value in zip(self.__match_args__, self._fields))
        return f"{type(self).__qualname__}({', '.join(shown)})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, ContainerHeader) or type(other) is not type(self):
            return NotImplemented
        return self._fields == other._fields

    def __hash__(self) -> int:
        return hash(self._fields)

    def __reduce__(self) -> tuple[type[ContainerHeader], tuple[bytes, int, int, int]]:
        return type(self), self._fields


def parse_container_header(prefix: bytes | bytearray | memoryview) -> ContainerHeader:
    """Parse the header at the start of `prefix` (which may be followed by payload), taken as
    decrypt_bytes() takes its data: a buffer's bytes in C order, whatever its item format and
    shape.

    Raises:
        MalformedContainer: If the magic differs, a field is cut off, or the recorded cost is one
            for which the key cannot be derived.
    """
    # Released on every way out: a view kept alive by a traceback would stop the caller from
    # resizing its bytearray.
    with _byte_view(prefix) as data:
        return _parse_header(data)


def _parse_header(prefix: memoryview) -> ContainerHeader:
    why, salt, cost, verifier_length, header_size = ext.container_header(prefix)
    if why == ext.HEADER_CUT_SHORT:
        raise MalformedContainer("TALVIK01 header is cut short")
    if why == ext.HEADER_UNUSABLE_COST:
        raise MalformedContainer(f"TALVIK01 header records cost {cost}, which cannot be used")
    if salt is None:
        raise MalformedContainer
    return ContainerHeader(
        salt=salt, cost=cost, verifier_length=verifier_length, header_size=header_size
    )


def read_container_header(
    source: bytes | bytearray | memoryview | FileArgument,
    *,
    max_cost: int | None = None,
    cancel: CancelFlag | None = None,
) -> ContainerHeader:
    """The header of a TALVIK01 container, read without any hashing.

    Args:
        source: The container's content (bytes, bytearray or memoryview), or a container file:
            its path (str or os.PathLike; a path held in bytes is content here, so wrap it in
            pathlib.Path(os.fsdecode(path))), a descriptor (int) or a binary file object.
            Content is taken as decrypt_bytes() takes it. Only the header's bytes are read from
            a file, so a pipe or device whose writer stays open gives its header as soon as that
            has arrived; a named pipe is waited for until its writer comes. A seekable
            descriptor or file object is left where it was; from a stream the header's bytes
            are taken.
        max_cost: None (default) for no limit, or a cost from 0 to 30: refuse a container whose
            key takes more work than one of this cost with a 16-byte salt, as decrypt_bytes()
            and decrypt_file() refuse it.
        cancel: None, or an object with is_set() (a threading.Event, say): once it is set, a
            wait for the file stops within milliseconds and raises Cancelled.

    Returns:
        ContainerHeader(salt, cost, verifier_length, header_size).

    Raises:
        Cancelled: `cancel` was set.
        MalformedContainer: The data is not a TALVIK01 container, its header is cut short, or it
            records a cost for which no key can be derived.
        ValueError: A max_cost outside 0-30, or a container that asks for more work than
            `max_cost`.
        OSError: The file cannot be read (`filename` is the path as given, bytes for a path
            held in bytes, as open() gives it).
        TypeError: An argument of the wrong type.
    """
    limit = check.max_cost("read_container_header", max_cost)
    flag = check.cancel("read_container_header", cancel)
    if isinstance(source, (bytes, bytearray, memoryview)):
        raise_if_cancelled(flag)
        header = parse_container_header(source)
    elif isinstance(source, (str, os.PathLike, int)) or check.is_binary_file(source):
        header = _header_of_file(check.file("read_container_header", "source", source), flag)
    else:
        raise TypeError(
            "read_container_header() argument 'source' must be bytes, bytearray, memoryview, "
            f"str, os.PathLike, int or a binary file object, not {type(source).__name__}"
        )
    check_work_limit(header, limit)
    return header


def _header_of_file(source: FileArgument, cancel: CancelFlag | None) -> ContainerHeader:
    from talvik import _objects  # here: they need this module's neighbours
    from talvik._destination import open_source

    raise_if_cancelled(cancel)
    if _objects.through_methods(source, reading=True):
        return _header_through_methods(source)  # type: ignore[arg-type]
    with open_source(source, wait=lambda: raise_if_cancelled(cancel)) as opened:
        opened.ready()
        start = os.lseek(opened.fd, 0, os.SEEK_CUR) if opened.is_regular else None
        try:
            header, _ = read_header_from(opened.fd, cancel, name=opened.name)
        finally:
            if start is not None and not opened.owned:
                os.lseek(opened.fd, start, os.SEEK_SET)
    return header


def _header_through_methods(source: IO[bytes]) -> ContainerHeader:
    """The header of an object whose descriptor, if any, is not where its data is (a
    decompressor, BytesIO, a buffered stream): read through its methods, and where it can seek,
    left where it was."""
    from talvik._underlying_file import _read_header, _seekable

    start = source.tell() if _seekable(source) else None
    try:
        return parse_container_header(_read_header(source))
    finally:
        if start is not None:
            source.seek(start)


def read_header_from(
    fd: int, cancel: CancelFlag | None = None, *, name: str | bytes | int | None = None
) -> tuple[ContainerHeader, bytes]:
    """Read a container's header from `fd` and not a byte more: the payload stays in the stream
    for whoever decrypts it. Each field read tells how many bytes the next ones take, so a pipe
    or device gives its header as soon as that has arrived. A stream is waited for with the
    interpreter lock released; `cancel`, and signals in the main thread, end the wait.

    Returns:
        The header and its bytes, exactly as read.

    Raises:
        Cancelled: `cancel` was set.
        MalformedContainer: The stream does not start with a usable header (it is not read past
            a magic that differs) or ends within it.
        OSError: A read failed (`filename` is `name`, or else `fd`).
    """
    source_name = fd if name is None else name

    def read(poll: Poll | None) -> bytes:
        raw = bytearray()
        while (wanted := header_size_so_far(raw)) > len(raw):
            chunk = ext.read_some(fd, wanted - len(raw), source_name=source_name, poll=poll)
            if not chunk:
                break
            raw += chunk
        return bytes(raw)

    data = run(read, cancel)
    return parse_container_header(data), data


def usable_cost(header: ContainerHeader) -> int:
    """The cost that the container's key is derived with: the low bits of the recorded one."""
    return header.cost & _COST_BITS


def key_derivation_work(header: ContainerHeader) -> float:
    """The work of deriving the container's key, in rounds of a hash with a 16-byte salt."""
    return math.pow(2.0, ext.key_derivation_work_log2(header.cost, header.salt))


def exceeds_work_limit(header: ContainerHeader, max_cost: int) -> bool:
    """Whether deriving the container's key takes more work than for a container of cost
    `max_cost` with a 16-byte salt (the salt of every container this library writes)."""
    return ext.exceeds_work_limit(header.cost, header.salt, max_cost)


def check_work_limit(header: ContainerHeader, max_cost: int | None) -> None:
    """Raise WorkLimitExceeded when the container asks for more work than `max_cost` allows."""
    if max_cost is not None and exceeds_work_limit(header, max_cost):
        raise WorkLimitExceeded(
            f"the container asks for cost {header.cost} with a {len(header.salt)}-byte salt, "
            f"more work than max_cost={max_cost} allows"
        )


def _byte_view(data: bytes | bytearray | memoryview) -> memoryview:
    """`data`'s bytes, counted in bytes: a C-contiguous buffer without a copy, any other copied
    as bytes() copies it, in the order decrypt_bytes() sees them."""
    with memoryview(data) as view:
        return view.cast("B") if view.c_contiguous else memoryview(view.tobytes())


def header_size_so_far(prefix: bytearray) -> int:
    """The header's size as far as `prefix` tells: at least up to the salt's length field, then up
    to the verifier's; no more than `prefix` once its magic differs."""
    return ext.header_size_so_far(prefix)

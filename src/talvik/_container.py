"""Reading the TALVIK01 container header without hashing: to tell data that is not a container
from a wrong password or an I/O failure before the core runs (the core reports all of these except
the wrong password alike), and to estimate the work a container asks for before doing it."""

from __future__ import annotations

import math
import os
import struct

from talvik import _checks as check
from talvik._core import MAGIC, SALT_LENGTH, cost_is_usable, ext
from talvik._errors import MalformedContainer, WorkLimitExceeded
from talvik._runner import raise_if_cancelled, run

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from talvik._types import CancelFlag, FileArgument, Poll

_FIELD = struct.Struct("<H")
# magic, salt length, cost, verifier length, and the largest salt and verifier the fields allow.
MAX_HEADER_SIZE = len(MAGIC) + 3 * _FIELD.size + 2 * 0xFFFF
# The hash runs 2^(cost mod 32) rounds.
_COST_BITS = 0b11111
_REFERENCE_SALT_LENGTH = SALT_LENGTH

# The work of a round grows with the salt: every round's text is the salt, "$" and the previous
# hash string, which carries the salt too. The figures below come from bench/bench_work.py, which
# times settled rounds against a 16-byte salt's in the same run (under load they vary by about a
# third from run to run).
# Once settled, a round's text is n = 34 * W + 111 bytes for a salt of widened length W (bytes of
# 0x80 and above count twice, as the hash widens them).
_TEXT_PER_SALT_BYTE = 34
_TEXT_BESIDE_SALT = 111
# The time of a settled round against n, as a ratio to that of a 16-byte salt's round (the first
# row); in between, time is interpolated as a power of n. The last row is the widest salt a
# container can record.
_ROUND_TIME_BY_TEXT_LENGTH = (
    (655, 1.0),
    (2287, 3.3),
    (8815, 21.0),
    (34927, 81.0),
    (139375, 320.0),
    (557167, 1700.0),
    (2228267, 7300.0),
    (4456423, 15000.0),
)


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
    if bytes(prefix[: len(MAGIC)]) != MAGIC:
        raise MalformedContainer
    offset = len(MAGIC)
    salt_length, offset = _read_field(prefix, offset)
    salt = bytes(prefix[offset : offset + salt_length])
    offset += salt_length
    cost, offset = _read_field(prefix, offset)
    verifier_length, offset = _read_field(prefix, offset)
    offset += verifier_length
    if offset > len(prefix):
        raise MalformedContainer("TALVIK01 header is cut short")
    if not cost_is_usable(cost):
        raise MalformedContainer(f"TALVIK01 header records cost {cost}, which cannot be used")
    return ContainerHeader(
        salt=salt, cost=cost, verifier_length=verifier_length, header_size=offset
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
    from talvik._destination import open_source  # here: it needs this module's neighbours

    raise_if_cancelled(cancel)
    with open_source(source, wait=lambda: raise_if_cancelled(cancel)) as opened:
        opened.ready()
        start = os.lseek(opened.fd, 0, os.SEEK_CUR) if opened.is_regular else None
        try:
            header, _ = read_header_from(opened.fd, cancel, name=opened.name)
        finally:
            if start is not None and not opened.owned:
                os.lseek(opened.fd, start, os.SEEK_SET)
    return header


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
    rounds = 2.0 ** (header.cost & _COST_BITS)
    return rounds * _relative_round_time(_round_text_length(_widened_length(header.salt)))


def exceeds_work_limit(header: ContainerHeader, max_cost: int) -> bool:
    """Whether deriving the container's key takes more work than for a container of cost
    `max_cost` with a 16-byte salt (the salt of every container this library writes)."""
    # Compared as powers of two: 2.0**max_cost overflows from 1024 on. log2 is exact for the
    # powers of two that a 16-byte salt's work is.
    return math.log2(key_derivation_work(header)) > max_cost


def check_work_limit(header: ContainerHeader, max_cost: int | None) -> None:
    """Raise WorkLimitExceeded when the container asks for more work than `max_cost` allows."""
    if max_cost is not None and exceeds_work_limit(header, max_cost):
        raise WorkLimitExceeded(
            f"the container asks for cost {header.cost} with a {len(header.salt)}-byte salt, "
            f"more work than max_cost={max_cost} allows"
        )


def _widened_length(salt: bytes) -> int:
    return len(salt) + sum(byte >= 0x80 for byte in salt)


def _round_text_length(widened_salt_length: int) -> int:
    # Shorter salts than the reference save too little to count.
    widened = max(widened_salt_length, _REFERENCE_SALT_LENGTH)
    return _TEXT_PER_SALT_BYTE * widened + _TEXT_BESIDE_SALT


def _relative_round_time(text_length: int) -> float:
    """A round's time for a text of `text_length` bytes, interpolated in the measured table (and
    extended beyond its last row along its last step)."""
    rows = _ROUND_TIME_BY_TEXT_LENGTH
    if text_length <= rows[0][0]:
        return rows[0][1]
    for lower, upper in zip(rows, rows[1:]):
        if text_length <= upper[0]:
            break
    exponent = math.log(upper[1] / lower[1]) / math.log(upper[0] / lower[0])
    return lower[1] * math.pow(text_length / lower[0], exponent)


def _byte_view(data: bytes | bytearray | memoryview) -> memoryview:
    """`data`'s bytes, counted in bytes: a C-contiguous buffer without a copy, any other copied
    as bytes() copies it, in the order decrypt_bytes() sees them."""
    with memoryview(data) as view:
        return view.cast("B") if view.c_contiguous else memoryview(view.tobytes())


def header_size_so_far(prefix: bytearray) -> int:
    """The header's size as far as `prefix` tells: at least up to the salt's length field, then up
    to the verifier's; no more than `prefix` once its magic differs."""
    if not MAGIC.startswith(prefix[: len(MAGIC)]):
        return len(prefix)
    size = len(MAGIC) + _FIELD.size
    if len(prefix) < size:
        return size
    salt_length, _ = _read_field(prefix, len(MAGIC))
    size += salt_length + 2 * _FIELD.size
    if len(prefix) < size:
        return size
    verifier_length, _ = _read_field(prefix, size - _FIELD.size)
    return size + verifier_length


def _read_field(data: bytes | bytearray | memoryview, offset: int) -> tuple[int, int]:
    end = offset + _FIELD.size
    if end > len(data):
        raise MalformedContainer("TALVIK01 header is cut short")
    (value,) = _FIELD.unpack_from(data, offset)
    return value, end

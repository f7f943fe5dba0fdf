"""Reading the TALVIK01 container header, so that the command line can tell a file that is not a
container from a wrong password or an I/O failure before the core runs (the core reports all of
these except the wrong password with the same error)."""

import struct
from dataclasses import dataclass

MAGIC = b"TALVIK01"
_FIELD = struct.Struct("<H")
# magic, salt length, cost, verifier length, and the largest salt and verifier the fields allow.
MAX_HEADER_SIZE = len(MAGIC) + 3 * _FIELD.size + 2 * 0xFFFF
# The hash fails for a cost whose low five bits are all ones, so such a container cannot be opened.
_UNUSABLE_COST_BITS = 0b11111


class MalformedContainer(ValueError):
    """The data does not start with a complete, usable TALVIK01 header."""


@dataclass(frozen=True)
class ContainerHeader:
    cost: int
    size: int
    """Bytes before the payload."""


def parse_container_header(prefix: bytes) -> ContainerHeader:
    """Parse the header at the start of `prefix` (which may be followed by payload).

    Raises:
        MalformedContainer: If the magic differs, a field is cut off, or the recorded cost is one
            for which the key cannot be derived.
    """
    if prefix[: len(MAGIC)] != MAGIC:
        raise MalformedContainer("not a TALVIK01 container")
    offset = len(MAGIC)
    salt_length, offset = _read_field(prefix, offset)
    offset += salt_length
    cost, offset = _read_field(prefix, offset)
    verifier_length, offset = _read_field(prefix, offset)
    offset += verifier_length
    if offset > len(prefix):
        raise MalformedContainer("TALVIK01 header is cut short")
    if cost & _UNUSABLE_COST_BITS == _UNUSABLE_COST_BITS:
        raise MalformedContainer(f"TALVIK01 header records cost {cost}, which cannot be used")
    return ContainerHeader(cost=cost, size=offset)


def _read_field(data: bytes, offset: int) -> tuple[int, int]:
    end = offset + _FIELD.size
    if end > len(data):
        raise MalformedContainer("TALVIK01 header is cut short")
    (value,) = _FIELD.unpack_from(data, offset)
    return value, end

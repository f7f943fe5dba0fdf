"""talvik -- custom password hashing and file encryption library"""

import sys
from collections.abc import Callable
from typing import Literal, TypeAlias

if sys.version_info >= (3, 12):
    from collections.abc import Buffer
else:
    from typing_extensions import Buffer

# The functions of _talvik, with the same parameters and results; each one releases the
# interpreter lock for its core call, and its failures are the package's exceptions
# (talvik._errors), one class for each outcome of the core.
from _talvik import (
    __version__ as __version__,
    decrypt_file as decrypt_file,
    encrypt_file as encrypt_file,
    extract_salt as extract_salt,
)

_Text: TypeAlias = str | bytes | bytearray
# Called as poll(done, total) in the calling thread every few milliseconds while a long call runs:
# hash rounds for hash_password, payload bytes otherwise (total None while unknown). An exception
# from it stops the call and propagates.
_Poll: TypeAlias = Callable[[int, int | None], object]

# These also run the interpreter's signal handlers while they work, when called in the main thread.
def hash_password(
    password: _Text, cost: int = 10, salt: _Text | None = None, *, poll: _Poll | None = None
) -> str:
    """Hash a password; 2^cost rounds, fresh random salt when `salt` is None."""

def encrypt_bytes(
    data: bytes, password: _Text, cost: int = 10, *, poll: _Poll | None = None
) -> bytes:
    """Encrypt `data` into a TALVIK01 container."""

def decrypt_bytes(data: bytes, password: _Text, *, poll: _Poll | None = None) -> bytes:
    """Decrypt a TALVIK01 container; talvik.WrongPassword on a wrong password."""

# The file job: a source and a destination, each a path (bytes) that the job opens, or a
# descriptor (int) that the caller holds and the job never closes. A failure of the OS is the
# OSError subclass for its errno, with `filename` naming the failing side (source_name or
# destination_name) and `step` the step that failed.
_End: TypeAlias = bytes | int
_Name: TypeAlias = str | bytes | int
_Step: TypeAlias = Literal[
    "open_input", "read_input", "sync_input", "open_output", "write_output", "sync_output",
    "close_output",
]

def encrypt_job(
    source: _End,
    destination: _End,
    password: _Text,
    cost: int,
    threads: int,
    io_buf_mb: int,
    *,
    source_name: _Name,
    destination_name: _Name,
    replaces: tuple[int, int] | None = None,
    sync: bool = False,
    poll: _Poll | None = None,
) -> None:
    """Encrypt a source into a TALVIK01 container at a destination, streaming it in chunks."""

def decrypt_job(
    source: _End,
    destination: _End,
    password: _Text,
    threads: int,
    io_buf_mb: int,
    *,
    header: bytes | None = None,
    source_name: _Name,
    destination_name: _Name,
    replaces: tuple[int, int] | None = None,
    sync: bool = False,
    poll: _Poll | None = None,
) -> None:
    """Decrypt a TALVIK01 container from a source into a destination."""

def read_some(source: int, size: int, *, source_name: _Name, poll: _Poll | None = None) -> bytes:
    """Whatever has arrived at a descriptor, up to `size` bytes; b"" at the end of the input."""


class CipherStream:
    """One container's payload, fed in pieces of any size."""

    def __init__(self, *args: object, **kwargs: object) -> None: ...  # made only by the functions

    @property
    def position(self) -> int: ...
    @property
    def held(self) -> int: ...
    def update(self, data: Buffer) -> bytes: ...
    def finish(self) -> bytes: ...
    def seek(self, offset: int) -> None: ...
    def reversed(self) -> CipherStream: ...

def encrypt_stream(
    password: _Text, cost: int, threads: int, *, salt: bytes | None = None,
    poll: _Poll | None = None,
) -> tuple[CipherStream, bytes]:
    """A stream for a new container: (stream, header)."""

def decrypt_stream(
    header: Buffer, password: _Text, threads: int, *, poll: _Poll | None = None
) -> tuple[CipherStream, int]:
    """A stream for the payload of the container whose header `header` starts with."""

# The TALVIK01 container's magic and limits, and the functions' defaults, as the core defines them.
MAGIC: bytes
BLOCK_SIZE: int
SALT_LENGTH: int
MAX_SALT_LENGTH: int
MAX_VERIFIER_LENGTH: int
DEFAULT_COST: int
DEFAULT_CHUNK_MIB: int

def cost_is_usable(cost: int) -> bool:
    """Whether a cost names a round count: false when its low five bits are all ones."""

# The TALVIK01 header, parsed by the core, and the work it asks for.
MAX_HEADER_SIZE: int

HEADER_WHOLE: int
HEADER_NOT_A_HEADER: int
HEADER_CUT_SHORT: int
HEADER_UNUSABLE_COST: int

def container_header(data: Buffer) -> tuple[int, bytes | None, int, int, int]:
    """(why, salt, cost, verifier_length, header_size); salt is None unless why is HEADER_WHOLE."""

def header_size_so_far(prefix: Buffer) -> int:
    """The header's size as far as `prefix` tells; len(prefix) once its magic differs."""

def key_derivation_work_log2(cost: int, salt: bytes) -> float:
    """log2 of the work of deriving the key, in rounds of a hash with a 16-byte salt."""

def exceeds_work_limit(cost: int, salt: bytes, max_cost: int) -> bool:
    """Whether the key takes more work than a container of cost max_cost with a 16-byte salt."""

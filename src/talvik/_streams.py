"""Containers in pieces: Encryptor and Decryptor, for data that arrives a piece at a time (asyncio,
HTTP bodies, queues). Both run the core's streaming cipher, which holds the key and the running
block index; the bytes they give are exactly those of encrypt_bytes() and decrypt_bytes()."""

from __future__ import annotations

from talvik import _checks as check
from talvik._container import check_work_limit, header_size_so_far, parse_container_header
from talvik._core import DEFAULT_COST, ext
from talvik._errors import UNRECORDABLE_VERIFIER, MalformedContainer, UnrecordableVerifier

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from talvik._container import ContainerHeader
    from talvik._types import Data, Text

FINALIZED = "finalize() was called already"
NO_HEADER = "the data ended before a complete TALVIK01 header"


def begin_encrypting(
    function: str, password: bytes, cost: int, threads: int, salt: bytes | None = None
) -> tuple[ext.CipherStream, bytes]:
    """A stream for a new container and the header that goes before its payload."""
    try:
        return ext.encrypt_stream(password, cost, threads, salt=salt)
    except UnrecordableVerifier:
        raise UnrecordableVerifier(f"{function}(): {UNRECORDABLE_VERIFIER}") from None


def begin_decrypting(
    function: str, header: bytes, password: bytes, threads: int
) -> ext.CipherStream:
    """A stream for the payload after `header`, a complete header; WrongPassword when the
    password does not open it."""
    try:
        stream, _ = ext.decrypt_stream(header, password, threads)
    except MalformedContainer:
        raise MalformedContainer(f"{function}(): the input is not a TALVIK01 container") from None
    return stream


def piece(function: str, data: object) -> bytes | bytearray | memoryview:
    """A piece of data as the core takes it: a contiguous buffer of bytes."""
    if isinstance(data, (bytes, bytearray)):
        return data
    if isinstance(data, memoryview):
        return data.cast("B") if data.c_contiguous else data.tobytes()
    raise TypeError(
        f"{function}() argument 'data' must be bytes, bytearray or memoryview, "
        f"not {type(data).__name__}"
    )


class Encryptor:
    """Encrypts data that arrives in pieces into one TALVIK01 container.

    The header comes out with the first bytes returned; a short last block waits for
    finalize(). The concatenated results equal encrypt_bytes() of the concatenated pieces with
    the same salt and cost. The key is derived once, here (2^cost rounds, twice), with the
    interpreter lock released.
    """

    __slots__ = ("_stream", "_header")

    def __init__(self, password: Text, cost: int = DEFAULT_COST) -> None:
        secret = check.new_password("Encryptor", password)
        rounds = check.cost("Encryptor", cost)
        self._stream: ext.CipherStream | None
        self._stream, self._header = begin_encrypting("Encryptor", secret, rounds, 1)

    @classmethod
    def _with_salt(cls, password: bytes, cost: int, salt: bytes) -> Encryptor:
        """An encryptor under a given container salt, for comparing its output with another's."""
        self = cls.__new__(cls)
        self._stream, self._header = begin_encrypting("Encryptor", password, cost, 1, salt)
        return self

    def update(self, data: Data) -> bytes:
        """Encrypt the next piece; returns the container bytes it completes."""
        stream = self._open_stream()
        out = stream.update(piece("Encryptor.update", data))
        return self._with_header(out)

    def finalize(self) -> bytes:
        """End the container; returns its last bytes. The object cannot be used afterwards."""
        out = self._with_header(self._open_stream().finish())
        self._stream = None
        return out

    def _open_stream(self) -> ext.CipherStream:
        if self._stream is None:
            raise ValueError(FINALIZED)
        return self._stream

    def _with_header(self, out: bytes) -> bytes:
        if self._header:
            out, self._header = self._header + out, b""
        return out


class Decryptor:
    """Decrypts a TALVIK01 container that arrives in pieces.

    Bytes are held until the header is complete; the password is then checked (WrongPassword),
    as are the container's form (MalformedContainer, raised as soon as the
    bytes show it) and the work it asks for (`max_cost`, as for decrypt_bytes()). The
    concatenated results equal decrypt_bytes() of the concatenated pieces.
    """

    __slots__ = ("_password", "_max_cost", "_stream", "_prefix", "_finalized", "header")

    def __init__(self, password: Text, *, max_cost: int | None = None) -> None:
        self._password = check.password("Decryptor", password)
        self._max_cost = check.max_cost("Decryptor", max_cost)
        self._stream: ext.CipherStream | None = None
        self._prefix = bytearray()
        self._finalized = False
        #: The container's header once it has arrived (None until then).
        self.header: ContainerHeader | None = None

    def update(self, data: Data) -> bytes:
        """Decrypt the next piece; returns the plaintext it completes."""
        if self._finalized:
            raise ValueError(FINALIZED)
        data = piece("Decryptor.update", data)
        if self._stream is not None:
            return self._stream.update(data)
        self._prefix += data
        wanted = header_size_so_far(self._prefix)
        if wanted > len(self._prefix):
            return b""
        return self._begin(wanted)  # a magic that differs stops it here, before any hashing

    def finalize(self) -> bytes:
        """End the container; returns the last plaintext. MalformedContainer if no whole header
        ever came."""
        if self._finalized:
            raise ValueError(FINALIZED)
        self._finalized = True
        if self._stream is None:
            raise MalformedContainer(f"Decryptor.finalize(): {NO_HEADER}")
        out = self._stream.finish()
        self._stream = None
        return out

    def _begin(self, header_size: int) -> bytes:
        raw = bytes(self._prefix[:header_size])
        rest = self._prefix[header_size:]
        header = parse_container_header(raw)
        check_work_limit(header, self._max_cost)
        self._stream = begin_decrypting("Decryptor", raw, self._password, 1)
        self.header = header
        self._prefix = bytearray()
        return self._stream.update(rest)

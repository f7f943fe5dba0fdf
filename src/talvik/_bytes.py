"""Containers in memory: encrypt_bytes and decrypt_bytes."""

from __future__ import annotations

from talvik import _checks as check
from talvik._container import check_work_limit, parse_container_header
from talvik._core import DEFAULT_COST, ext
from talvik._runner import run

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from talvik._types import CancelFlag, Data, Progress, Text


def encrypt_bytes(
    data: Data,
    password: Text,
    cost: int = DEFAULT_COST,
    *,
    cancel: CancelFlag | None = None,
    progress: Progress | None = None,
) -> bytes:
    """Encrypt `data` into a TALVIK01 container, which records its salt and cost.

    Args:
        data:     The plaintext: bytes, bytearray or memoryview (any buffer is taken as its raw
                  bytes; bytearray and memoryview are copied once).
        password: str (taken as UTF-8), bytes or bytearray; at most 4096 bytes, no NUL byte.
        cost:     Key-derivation work factor from 0 to 30; 2^cost rounds, twice (default 10).
        cancel:   None, or an object with is_set() (a threading.Event, say): once it is set,
                  the call stops within milliseconds and raises Cancelled.
        progress: None, or a callable taking (done, total), the payload bytes done and their
                  total; called in the calling thread at most about 10 times a second, and once
                  at the end with done == total. An exception from it stops the call and
                  propagates.

    Returns:
        The container.

    Raises:
        Cancelled: `cancel` was set.
        TypeError: An argument of the wrong type.
        UnrecordableVerifier (a ValueError): A password too long for a low cost (the container
            could not record its verifier).
        ValueError: A cost outside 0-30, a password over 4096 bytes or with a NUL byte.
        UnicodeEncodeError: A str password holding a lone surrogate.
        MemoryError: Memory ran out.
    """
    plaintext = check.data("encrypt_bytes", data)
    secret = check.new_password("encrypt_bytes", password)
    rounds = check.cost("encrypt_bytes", cost)
    flag = check.cancel("encrypt_bytes", cancel)
    report = check.progress("encrypt_bytes", progress)
    return run(
        lambda poll: ext.encrypt_bytes(plaintext, secret, rounds, poll=poll),
        flag, report, len(plaintext),
    )


def decrypt_bytes(
    data: Data,
    password: Text,
    *,
    max_cost: int | None = None,
    cancel: CancelFlag | None = None,
    progress: Progress | None = None,
) -> bytes:
    """Decrypt a TALVIK01 container made by encrypt_bytes() or encrypt_file().

    Args:
        data:     The container: bytes, bytearray or memoryview.
        password: str (taken as UTF-8), bytes or bytearray; at most 4096 bytes, read up to its
                  first NUL byte as it was when the container was made.
        max_cost: None (default) for no limit, or a cost from 0 to 30: refuse before any hashing
                  a container whose key takes more work to derive than one of this cost with a
                  16-byte salt (the header's cost and salt decide the work; see
                  read_container_header()).
        cancel, progress: As for encrypt_bytes(); progress counts the plaintext's bytes.

    Returns:
        The plaintext.

    Raises:
        Cancelled: `cancel` was set.
        TypeError: An argument of the wrong type.
        WrongPassword (a ValueError): The password does not open the container.
        MalformedContainer (a ValueError): `data` is not a TALVIK01 container.
        WorkLimitExceeded (a ValueError): The container asks for more work than `max_cost`.
        ValueError: A password over 4096 bytes; a max_cost outside 0-30.
        UnicodeEncodeError: A str password holding a lone surrogate.
        MemoryError: Memory ran out.
    """
    sealed = check.data("decrypt_bytes", data)
    secret = check.password("decrypt_bytes", password)
    limit = check.max_cost("decrypt_bytes", max_cost)
    flag = check.cancel("decrypt_bytes", cancel)
    report = check.progress("decrypt_bytes", progress)
    header = parse_container_header(sealed)
    check_work_limit(header, limit)
    return run(
        lambda poll: ext.decrypt_bytes(sealed, secret, poll=poll),
        flag, report, len(sealed) - header.header_size,
    )

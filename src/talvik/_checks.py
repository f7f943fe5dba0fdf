"""The package's checks of its arguments, made before anything reaches the extension.

A failure names the function, the parameter and what it accepts, and never shows the value: the
extension's own TypeError lists every argument's repr, passwords included, and exceptions end up
in logs.
"""

from __future__ import annotations

import io
import operator
import os

from talvik._core import MAX_SALT_LENGTH

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from typing import IO, SupportsIndex, TypeGuard

    from talvik._types import CancelFlag, FileArgument, Progress

MAX_PASSWORD_BYTES = 4096
MIN_COST = 0
MAX_COST = 30
# extract_salt() can hand back at most this many bytes of salt.
MAX_SALT_BYTES = MAX_SALT_LENGTH
_INT32_MIN = -(2**31)
_INT32_MAX = 2**31 - 1
_SALT_FORBIDDEN = (b"$", b"\0")


def text(function: str, name: str, value: object) -> bytes:
    """A str as UTF-8, bytes and bytearray as they are."""
    if isinstance(value, str):
        try:
            return value.encode("utf-8")
        except UnicodeEncodeError as exc:
            where = exc.start, exc.end
        # Raised out here, so that nothing keeps the original error and its copy of the text.
        raise UnicodeEncodeError(
            "utf-8", "", *where, f"{function}() argument '{name}' holds a lone surrogate"
        )
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    raise _type_error(function, name, "str, bytes or bytearray", value)


def password(function: str, value: object) -> bytes:
    """A password to hash, at most MAX_PASSWORD_BYTES long.

    Hashing takes time and memory in proportion to the password's length (about 25 times its
    size), and a password to decrypt with may come from anyone: a longer one is refused before
    any work.
    """
    secret = text(function, "password", value)
    if len(secret) > MAX_PASSWORD_BYTES:
        raise ValueError(
            f"{function}() argument 'password' is longer than {MAX_PASSWORD_BYTES} bytes"
        )
    return secret


def new_password(function: str, value: object) -> bytes:
    """A password that a new hash or container will be made from.

    The core reads a password only up to its first NUL byte, so "\\0anything" would give the hash
    of the empty password: refused rather than cut.
    """
    secret = password(function, value)
    if b"\0" in secret:
        raise ValueError(f"{function}() argument 'password' contains a NUL byte")
    return secret


def integer(function: str, name: str, value: object) -> int:
    """An int (bool included) or an object with __index__, within the signed 32-bit range."""
    if not _has_index(value):
        raise _type_error(function, name, "int", value)
    number = operator.index(value)
    if not _INT32_MIN <= number <= _INT32_MAX:
        raise ValueError(f"{function}() argument '{name}' is outside the signed 32-bit range")
    return number


def cost(function: str, value: object) -> int:
    """A cost from 0 to 30: the core counts the cost modulo 32, and 31 cannot be hashed."""
    return _within_costs(function, "cost", value, "")


def max_cost(function: str, value: object) -> int | None:
    """None, or a limit on a container's work in the range of the costs a container is made with
    (a higher one would let through every container there is)."""
    if value is None:
        return None
    return _within_costs(function, "max_cost", value, "None or ")


def _within_costs(function: str, name: str, value: object, besides: str) -> int:
    number = integer(function, name, value)
    if not MIN_COST <= number <= MAX_COST:
        raise ValueError(
            f"{function}() argument '{name}' must be {besides}from {MIN_COST} to {MAX_COST}"
        )
    return number


def salt(function: str, value: object) -> bytes | None:
    """None, or a salt that verify_password() can find again in the hash string."""
    if value is None:
        return None
    if not isinstance(value, (str, bytes, bytearray)):
        raise _type_error(function, "salt", "str, bytes, bytearray or None", value)
    encoded = text(function, "salt", value)
    if any(forbidden in encoded for forbidden in _SALT_FORBIDDEN):
        raise ValueError(f"{function}() argument 'salt' contains '$' or a NUL byte")
    if len(encoded) > MAX_SALT_BYTES:
        raise ValueError(f"{function}() argument 'salt' is longer than {MAX_SALT_BYTES} bytes")
    try:
        encoded.decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError(f"{function}() argument 'salt' is not valid UTF-8") from None
    return encoded


def data(function: str, value: object) -> bytes:
    if isinstance(value, bytes):
        return value
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    raise _type_error(function, "data", "bytes, bytearray or memoryview", value)


def file(function: str, name: str, value: object) -> FileArgument:
    """A path (kept as str or bytes, as given), a descriptor, or a binary file object."""
    if isinstance(value, (str, bytes, os.PathLike)):
        given = os.fspath(value)
        if (b"\0" if isinstance(given, bytes) else "\0") in given:
            raise ValueError(f"{function}() argument '{name}' contains a NUL byte")
        return given
    if isinstance(value, int) and not isinstance(value, bool):
        if value < 0:
            raise ValueError(f"{function}() argument '{name}' is a negative descriptor")
        return value
    if is_binary_file(value) or _has_io_methods(value):
        return value  # type: ignore[return-value]
    raise _type_error(
        function, name, "str, bytes, os.PathLike, int or a binary file object", value
    )


def cancel(function: str, value: object) -> CancelFlag | None:
    """None, or an object whose is_set() says whether the call is to stop."""
    if value is None or _is_cancel_flag(value):
        return value
    raise _type_error(function, "cancel", "None or an object with is_set()", value)


def progress(function: str, value: object) -> Progress | None:
    if value is None or _is_progress(value):
        return value
    raise _type_error(function, "progress", "None or callable", value)


# The checks that tell the type checker what a value passed for, the cheap way: typing.cast and
# runtime protocols would need typing imported.
def _has_index(value: object) -> TypeGuard[SupportsIndex]:
    return hasattr(type(value), "__index__")


def is_binary_file(value: object) -> TypeGuard[IO[bytes]]:
    return callable(getattr(value, "fileno", None)) and not isinstance(value, io.TextIOBase)


def _has_io_methods(value: object) -> bool:
    """read(), readinto() or write(): a file object the file functions use through its methods."""
    if isinstance(value, io.TextIOBase):
        return False
    return any(callable(getattr(value, m, None)) for m in ("read", "readinto", "write"))


def _is_cancel_flag(value: object) -> TypeGuard[CancelFlag]:
    return callable(getattr(value, "is_set", None))


def _is_progress(value: object) -> TypeGuard[Progress]:
    return callable(value)


def _type_error(function: str, name: str, expected: str, value: object) -> TypeError:
    return TypeError(
        f"{function}() argument '{name}' must be {expected}, not {type(value).__name__}"
    )

"""talvik -- custom password hashing and file encryption library"""

from collections.abc import Callable
from typing import TypeAlias

# The functions of _talvik, with the same parameters, results and errors; each one releases the
# interpreter lock for its core call.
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
    """Decrypt a TALVIK01 container; ValueError("Wrong password") on a wrong password."""

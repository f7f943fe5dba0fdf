"""talvik -- custom password hashing and file encryption library"""

from typing import TypeAlias

# Text arguments: a str is taken as its UTF-8 bytes, bytes and bytearray byte for byte; the core
# sees the text only up to its first NUL byte.
_Text: TypeAlias = str | bytes | bytearray

__version__: str

def hash_password(password: _Text, cost: int = 10, salt: _Text | None = None) -> str:
    """Hash a password; 2^cost rounds, fresh random salt when `salt` is None."""

def extract_salt(hash: _Text) -> str:
    """Return the salt embedded in a hash string; ValueError if it is malformed."""

def encrypt_bytes(data: bytes, password: _Text, cost: int = 10) -> bytes:
    """Encrypt `data` into a TALVIK01 container."""

def decrypt_bytes(data: bytes, password: _Text) -> bytes:
    """Decrypt a TALVIK01 container; ValueError("Wrong password") on a wrong password."""

def encrypt_file(
    input_file: _Text,
    output_file: _Text,
    password: _Text,
    cost: int = 10,
    threads: int = 1,
    io_buf_mb: int = 4,
) -> None:
    """Encrypt a file into a TALVIK01 container file, streaming in `io_buf_mb`-MiB chunks."""

def decrypt_file(
    input_file: _Text,
    output_file: _Text,
    password: _Text,
    threads: int = 1,
    io_buf_mb: int = 4,
) -> None:
    """Decrypt a TALVIK01 container file; ValueError("Wrong password") on a wrong password."""

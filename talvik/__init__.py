"""Custom password hashing and file encryption, over the C++ core `_talvik`.

Passwords are hashed into strings of the form ``$<salt>$/$<hash>`` by an
iterated algorithm of 2^cost rounds. The cost is not recorded in the string:
keep it alongside, and verify with the same one::

    import talvik
    stored = talvik.hash_password("bluebird", cost=10)
    assert talvik.verify_password("bluebird", stored, cost=10)

Data is encrypted into the TALVIK01 container, which records its own salt and
cost, so decryption needs only the password::

    sealed = talvik.encrypt_bytes(b"secret", "bluebird", cost=10)
    assert talvik.decrypt_bytes(sealed, "bluebird") == b"secret"
    talvik.encrypt_file("notes.txt", "notes.tlv", "bluebird", threads=0)
    talvik.decrypt_file("notes.tlv", "notes.txt", "bluebird", threads=0)

Text arguments (passwords, salts, hash strings, paths) accept ``str``, taken
as UTF-8, or ``bytes``/``bytearray``, taken byte for byte; the core reads them
only up to the first NUL byte. A wrong password raises
``ValueError("Wrong password")``; other failures of the core raise
``RuntimeError``.

The ``talvik`` command (also ``python -m talvik``) offers the same operations
from a shell; ``talvik --help`` lists them.
"""

import hmac

from _talvik import (
    __version__,
    decrypt_bytes,
    decrypt_file,
    encrypt_bytes,
    encrypt_file,
    extract_salt,
    hash_password,
)

__all__ = [
    "__version__",
    "decrypt_bytes",
    "decrypt_file",
    "encrypt_bytes",
    "encrypt_file",
    "extract_salt",
    "hash_password",
    "verify_password",
]


def verify_password(
    password: str | bytes | bytearray, hash: str | bytes | bytearray, cost: int = 10
) -> bool:
    """Check a password against a hash string produced by hash_password().

    Hashes the candidate again with the salt embedded in ``hash`` and compares
    the two strings in constant time.

    Args:
        password: The candidate password.
        hash:     Hash string from hash_password().
        cost:     The cost the hash was made with (default 10); the hash string
                  does not record it.

    Returns:
        True when the password matches, False otherwise.

    Raises:
        ValueError: If the hash string is malformed (as extract_salt()).

    Example::

        stored = talvik.hash_password("bluebird", cost=12)
        talvik.verify_password("bluebird", stored, cost=12)   # True
        talvik.verify_password("bluebirds", stored, cost=12)  # False
    """
    salt = extract_salt(hash)
    candidate = hash_password(password, cost=cost, salt=salt)
    expected = hash.encode("utf-8") if isinstance(hash, str) else bytes(hash)
    # Compared as bytes: compare_digest refuses str arguments that are not pure ASCII.
    return hmac.compare_digest(candidate.encode("utf-8"), expected)

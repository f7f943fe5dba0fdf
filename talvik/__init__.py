"""talvik -- custom password hashing and file encryption library.

The functions are those of the compiled core, ``_talvik``::

    import talvik
    h = talvik.hash_password("bluebird", cost=10)
    assert talvik.hash_password("bluebird", cost=10, salt=talvik.extract_salt(h)) == h
"""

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
]

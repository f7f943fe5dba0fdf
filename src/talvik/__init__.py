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

Every function checks its arguments before the core runs: a wrong type is a
TypeError naming the parameter (never showing a value), a wrong value a
ValueError. Passwords and salts are str (taken as UTF-8), bytes or bytearray;
paths str, bytes or os.PathLike. Each failure a caller acts on has its own
class, a ValueError subclass: ``WrongPassword``, ``MalformedContainer``,
``MalformedHash``, ``WorkLimitExceeded`` (from ``max_cost``), ``SameFile`` and
``UnrecordableVerifier`` (a password too long for a low cost); a file problem
is the matching OSError.

A long call can be watched and stopped: every function that does work takes a
keyword-only ``cancel``, any object with ``is_set()`` such as threading.Event,
and raises ``Cancelled`` within milliseconds once it is set; the containers'
functions also take ``progress``, called with (done, total). Ctrl-C and other
signal handlers run during every call made in the main thread.

Containers are also streams: ``talvik.open(path, "rb", password=...)`` reads one
as a file object (with random access), ``"wb"`` writes one, and ``Encryptor`` /
``Decryptor`` take data that arrives in pieces.

The ``talvik`` command (also ``python -m talvik``) offers the same operations
from a shell; ``talvik --help`` lists them.
"""

from talvik._bytes import decrypt_bytes, encrypt_bytes
from talvik._container import ContainerHeader, read_container_header
from talvik._container_file import ContainerFile, open
from talvik._core import ext
from talvik._errors import (
    Cancelled,
    MalformedContainer,
    MalformedHash,
    SameFile,
    UnrecordableVerifier,
    WorkLimitExceeded,
    WrongPassword,
)
from talvik._files import decrypt_file, encrypt_file
from talvik._hashing import extract_salt, hash_password, verify_password
from talvik._streams import Decryptor, Encryptor

# The version of the extension the package calls, which is _talvik's: the package loads no other.
__version__ = ext.__version__
del ext

__all__ = [
    "Cancelled",
    "ContainerFile",
    "ContainerHeader",
    "Decryptor",
    "Encryptor",
    "MalformedContainer",
    "MalformedHash",
    "SameFile",
    "UnrecordableVerifier",
    "WorkLimitExceeded",
    "WrongPassword",
    "__version__",
    "decrypt_bytes",
    "decrypt_file",
    "encrypt_bytes",
    "encrypt_file",
    "extract_salt",
    "hash_password",
    "open",
    "read_container_header",
    "verify_password",
]

# Shown, pickled and documented as talvik.<name>, wherever they are defined.
for _public in (
    Cancelled, ContainerFile, ContainerHeader, Decryptor, Encryptor, MalformedContainer,
    MalformedHash, SameFile, UnrecordableVerifier, WorkLimitExceeded, WrongPassword,
    decrypt_bytes, decrypt_file, encrypt_bytes, encrypt_file, extract_salt, hash_password, open,
    read_container_header, verify_password,
):
    _public.__module__ = __name__
del _public


def __dir__() -> list[str]:
    return sorted(__all__)

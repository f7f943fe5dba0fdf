"""Password hashes: hash_password, verify_password and extract_salt."""

from __future__ import annotations

from talvik import _checks as check
from talvik._core import DEFAULT_COST, ext
from talvik._errors import MalformedHash
from talvik._runner import run

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from talvik._types import CancelFlag, Progress, Text

# A hash string ends in a digit ("%" to "~") or, in the long form, in "$". No line ending can
# belong to it, so one left by reading a stored line is taken off; anything else after the last
# digit makes a hash string that no password matches, which is an error, not a False.
_LINE_ENDINGS = (b"\r\n", b"\n")
_HASH_STRING_LAST_BYTES = range(ord("$"), ord("~") + 1)


def hash_password(
    password: Text,
    cost: int = DEFAULT_COST,
    salt: Text | None = None,
    *,
    cancel: CancelFlag | None = None,
    progress: Progress | None = None,
) -> str:
    """Hash a password into a string ``$<salt>$/$<hash>`` by 2^cost rounds.

    The string does not record the cost: keep it alongside, and verify with the same one.

    Args:
        password: str (taken as UTF-8), bytes or bytearray; at most 4096 bytes, no NUL byte.
        cost:     Work factor from 0 to 30; 2^cost rounds (default 10).
        salt:     None (default) for a fresh random 16-character salt, or the salt to use: str,
                  bytes or bytearray of valid UTF-8, at most 255 bytes, without "$" or NUL. An
                  empty salt makes an unsalted hash, the same for everyone with the password.
        cancel:   None, or an object with is_set() (a threading.Event, say): once it is set,
                  the call stops within milliseconds and raises Cancelled.
        progress: None, or a callable taking (done, total), the hash rounds run and their
                  total, 2^cost; called in the calling thread at most about 10 times a second,
                  and once at the end with done == total. An exception from it stops the call
                  and propagates.

    Returns:
        The hash string.

    Raises:
        Cancelled: `cancel` was set.
        TypeError: An argument of the wrong type.
        ValueError: A cost outside 0-30, a password over 4096 bytes or with a NUL byte, a salt
            that hash strings cannot carry.
        UnicodeEncodeError: A str argument holding a lone surrogate.
        MemoryError: Memory ran out.
    """
    secret = check.new_password("hash_password", password)
    rounds = check.cost("hash_password", cost)
    chosen_salt = check.salt("hash_password", salt)
    flag = check.cancel("hash_password", cancel)
    report = check.progress("hash_password", progress)
    return _hash(secret, rounds, chosen_salt, flag, report)


def verify_password(
    password: Text, hash: Text, cost: int = DEFAULT_COST, *, cancel: CancelFlag | None = None
) -> bool:
    """Check a password against a hash string from hash_password(), in constant time.

    Args:
        password: The candidate: str, bytes or bytearray. It is read up to its first NUL byte,
                  as hashes made before NUL bytes were refused were; one over 4096 bytes is
                  never hashed and does not match.
        hash:     The stored hash string; one line ending after it ("\\n" or "\\r\\n", as
                  reading a stored line leaves it) is taken off.
        cost:     The cost the hash was made with, 0 to 30 (default 10).
        cancel:   None, or an object with is_set(): once it is set, the call raises Cancelled.

    Returns:
        True when the password matches, False otherwise.

    Raises:
        Cancelled: `cancel` was set.
        TypeError: An argument of the wrong type.
        MalformedHash (a ValueError): A malformed hash string (also one ending in anything but a
            digit or "$" after its one line ending is taken off).
        ValueError: A cost outside 0-30.
        UnicodeEncodeError: A str argument holding a lone surrogate.
        MemoryError: Memory ran out.
    """
    candidate = check.text("verify_password", "password", password)
    stored = _stored_hash(check.text("verify_password", "hash", hash))
    rounds = check.cost("verify_password", cost)
    flag = check.cancel("verify_password", cancel)
    salt = _salt_of(stored)
    if len(candidate) > check.MAX_PASSWORD_BYTES:
        return False
    recomputed = _hash(candidate, rounds, salt.encode("utf-8"), flag)
    import hmac  # here: its OpenSSL binding is slow to load, and only verifying compares

    # Compared as bytes: compare_digest refuses str arguments that are not pure ASCII.
    return hmac.compare_digest(recomputed.encode("utf-8"), stored)


def extract_salt(hash: Text) -> str:
    """The salt embedded in a hash string from hash_password().

    Raises:
        TypeError: `hash` is not str, bytes or bytearray.
        MalformedHash (a ValueError): A malformed hash string (also one whose salt is not UTF-8,
            which hash_password() never makes).
        UnicodeEncodeError: A str holding a lone surrogate.
    """
    return _salt_of(check.text("extract_salt", "hash", hash))


def _stored_hash(text: bytes) -> bytes:
    for ending in _LINE_ENDINGS:
        if text.endswith(ending):
            text = text.removesuffix(ending)
            break
    if text and text[-1] not in _HASH_STRING_LAST_BYTES:
        raise MalformedHash(
            "verify_password() argument 'hash' does not end as a hash string does: in a digit "
            "or '$', followed by at most one line ending"
        )
    return text


def _salt_of(stored: bytes) -> str:
    try:
        return ext.extract_salt(stored)
    except UnicodeDecodeError:
        raise MalformedHash from None


def _hash(
    password: bytes, cost: int, salt: bytes | None, cancel: CancelFlag | None,
    progress: Progress | None = None,
) -> str:
    return run(
        lambda poll: ext.hash_password(password, cost, salt, poll=poll),
        cancel, progress, 1 << cost,
    )

"""Properties over generated inputs: round trips, determinism, and the only errors bad input gives.

Costs stay at 0 to 3 (1 to 8 hash rounds) and sizes small, so the whole module runs in seconds.
"""

import os
import re
import struct
import tempfile

import pytest
from hypothesis import HealthCheck, assume, event, given, settings
from hypothesis import strategies as st

import _talvik

MAGIC = b"TALVIK01"
SALT_LENGTH_AT = len(MAGIC)
SALT_AT = SALT_LENGTH_AT + 2
GENERATED_SALT_LENGTH = 16
DECRYPT_FAILED = "decrypt_bytes() failed (code -1)"
WRONG_PASSWORD = "Wrong password"

bounded = settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])

# Text passwords and salts as a caller writes them: any character that UTF-8 can carry except NUL.
nul_free_text = st.text(
    st.characters(blacklist_categories=("Cs",), blacklist_characters="\x00"), max_size=40
)
nul_free_bytes = st.binary(max_size=40).map(lambda b: b.replace(b"\x00", b""))
passwords = st.one_of(nul_free_text, nul_free_bytes)
low_costs = st.integers(min_value=0, max_value=2)


def header_fields(container: bytes) -> tuple[int, int, int]:
    """Salt length, cost and verifier length of a container this library wrote."""
    (salt_len,) = struct.unpack_from("<H", container, SALT_LENGTH_AT)
    cost, verifier_len = struct.unpack_from("<HH", container, SALT_AT + salt_len)
    return salt_len, cost, verifier_len


@bounded
@given(data=st.binary(max_size=3000), password=passwords, cost=low_costs)
def test_bytes_round_trip(data, password, cost):
    container = _talvik.encrypt_bytes(data, password, cost)
    salt_len, stored_cost, verifier_len = header_fields(container)
    assert container.startswith(MAGIC)
    assert (salt_len, stored_cost) == (GENERATED_SALT_LENGTH, cost)
    assert len(container) == SALT_AT + salt_len + 4 + verifier_len + len(data)
    assert _talvik.decrypt_bytes(container, password) == data


@bounded
@given(
    data=st.binary(max_size=300), password=nul_free_text, tail=st.text(max_size=10), cost=low_costs
)
def test_password_is_read_up_to_nul_and_as_utf8(data, password, tail, cost):
    container = _talvik.encrypt_bytes(data, password, cost)
    assert _talvik.decrypt_bytes(container, password.encode()) == data
    assert _talvik.decrypt_bytes(container, password + "\x00" + tail) == data


def verifier(password, cost: int, salt: str) -> bytes:
    """What a container records to tell the password: the hash of the key string, itself the
    password's hash, both under the container's salt and cost."""
    key = _talvik.hash_password(password, cost, salt)
    return _talvik.hash_password(key, cost, salt).encode()


def container_of(salt: bytes, cost: int, verifier: bytes, payload: bytes) -> bytes:
    return (MAGIC + struct.pack("<H", len(salt)) + salt + struct.pack("<HH", cost, len(verifier))
            + verifier + payload)


@bounded
@given(payload=st.binary(max_size=300), password=passwords, other=passwords, salt=nul_free_text,
       cost=low_costs)
def test_other_password_is_wrong_unless_its_verifier_matches(payload, password, other, salt, cost):
    as_bytes = lambda p: p.encode() if isinstance(p, str) else p
    assume(as_bytes(password) != as_bytes(other))
    recorded = verifier(password, cost, salt)
    container = container_of(salt.encode(), cost, recorded, payload)
    assert len(_talvik.decrypt_bytes(container, password)) == len(payload)
    if verifier(other, cost, salt) == recorded:
        # Near-identical passwords can hash alike under some salts (a known property of the
        # hash): then, and only then, the other password opens the container too.
        event("the other password's verifier matches")
        assert len(_talvik.decrypt_bytes(container, other)) == len(payload)
    else:
        with pytest.raises(ValueError, match=f"^{re.escape(WRONG_PASSWORD)}$"):
            _talvik.decrypt_bytes(container, other)


@settings(max_examples=25, deadline=None)
@given(
    data=st.binary(max_size=5000),
    password=passwords,
    cost=low_costs,
    threads=st.integers(min_value=-1, max_value=4),
    io_buf_mb=st.integers(min_value=0, max_value=2),
)
def test_file_round_trip_and_interchange_with_bytes(data, password, cost, threads, io_buf_mb):
    with tempfile.TemporaryDirectory() as tmp:
        plain, encrypted, back = (os.path.join(tmp, n) for n in ("plain", "enc", "back"))
        with open(plain, "wb") as f:
            f.write(data)
        _talvik.encrypt_file(plain, encrypted, password, cost, threads, io_buf_mb)
        _talvik.decrypt_file(encrypted, back, password, threads, io_buf_mb)
        with open(back, "rb") as f:
            assert f.read() == data
        with open(encrypted, "rb") as f:
            assert _talvik.decrypt_bytes(f.read(), password) == data
        with open(plain, "wb") as f:
            f.write(_talvik.encrypt_bytes(data, password, cost))
        _talvik.decrypt_file(plain, back, password, threads, io_buf_mb)
        with open(back, "rb") as f:
            assert f.read() == data


# ---- decryption of damaged and arbitrary containers ----------------------------------------

LONG_SALT = 64  # beyond this, a mutated container is decrypted with one hash round


def affordable(container: bytes) -> bytes:
    """The container with its stored cost cut to a few rounds, as a reader would find it.

    A mutation can put any value in the cost field (up to 2^30 rounds) or make the reader take the
    cost from other bytes; each round is also quadratic in the salt length. This keeps the work
    small and leaves every other byte as generated.
    """
    if len(container) < SALT_AT:
        return container
    (salt_len,) = struct.unpack_from("<H", container, SALT_LENGTH_AT)
    cost_at = SALT_AT + salt_len
    if cost_at + 2 > len(container):
        return container
    (cost,) = struct.unpack_from("<H", container, cost_at)
    cost = 0 if salt_len > LONG_SALT else cost & 3
    return container[:cost_at] + struct.pack("<H", cost) + container[cost_at + 2 :]


def decrypt_outcome(container: bytes, password) -> None:
    """decrypt_bytes returns bytes or raises one of its two documented errors, nothing else."""
    try:
        plain = _talvik.decrypt_bytes(container, password)
    except ValueError as e:
        event("wrong password")
        assert str(e) == WRONG_PASSWORD
    except RuntimeError as e:
        event("malformed")
        assert str(e) == DECRYPT_FAILED
    else:
        event("decrypted")
        salt_len, _, verifier_len = header_fields(container)
        assert isinstance(plain, bytes)
        assert len(plain) == len(container) - (SALT_AT + salt_len + 4 + verifier_len)


POSITIONS = 1 << 16


@st.composite
def mutated_containers(draw):
    """A fresh container with one to four flips, overwrites, cuts, insertions or deletions, in its
    header or its payload.

    Its length varies with its random salt, so positions are drawn as fractions of the region:
    the draws themselves must not depend on the container.
    """
    password = draw(passwords)
    plain = draw(st.binary(max_size=2100))
    container = bytearray(_talvik.encrypt_bytes(plain, password, draw(low_costs)))
    header_len = len(container) - len(plain)
    for _ in range(draw(st.integers(min_value=1, max_value=4))):
        kind = draw(st.sampled_from(["flip", "set", "cut", "insert", "delete"]))
        start, end = (0, header_len) if draw(st.booleans()) else (header_len, len(container))
        fraction = draw(st.integers(min_value=0, max_value=POSITIONS - 1))
        at = min(start + fraction * (end - start) // POSITIONS, max(len(container) - 1, 0))
        bit = draw(st.integers(min_value=0, max_value=7))
        value = draw(st.binary(min_size=1, max_size=8))
        if kind == "flip" and container:
            container[at] ^= 1 << bit
        elif kind == "set" and container:
            container[at] = value[0]
        elif kind == "cut":
            del container[at:]
        elif kind == "insert":
            container[at:at] = value
        elif kind == "delete":
            del container[at : at + len(value)]
    return affordable(bytes(container)), password


@settings(max_examples=300, deadline=None)
@given(case=mutated_containers())
def test_mutated_container_fails_cleanly(case):
    decrypt_outcome(*case)


@st.composite
def forged_headers(draw):
    """Magic (mostly right), salt, cost and verifier fields whose lengths are right, a little off,
    or anything at all, then arbitrary bytes."""
    def length_field(actual: int) -> int:
        off = draw(st.sampled_from(["exact", "near", "any"]))
        if off == "exact":
            return actual
        if off == "near":
            return max(0, actual + draw(st.integers(min_value=-2, max_value=2)))
        return draw(st.integers(min_value=0, max_value=0xFFFF))

    magic = draw(st.sampled_from([MAGIC, MAGIC, MAGIC, b"TALVIK02", MAGIC[:5]]))
    salt = draw(st.binary(max_size=40))
    verifier = draw(st.binary(max_size=200))
    cost = draw(st.integers(min_value=0, max_value=0xFFFF))
    return (
        magic
        + struct.pack("<H", length_field(len(salt)))
        + salt
        + struct.pack("<HH", cost, length_field(len(verifier)))
        + verifier
        + draw(st.binary(max_size=100))
    )


@settings(max_examples=300, deadline=None)
@given(
    data=st.one_of(st.binary(max_size=200), forged_headers()).map(affordable), password=passwords
)
def test_arbitrary_bytes_fail_cleanly(data, password):
    decrypt_outcome(data, password)


# ---- hashing -------------------------------------------------------------------------------------


@bounded
@given(password=passwords, salt=nul_free_text, cost=st.integers(min_value=0, max_value=3))
def test_hash_is_deterministic_and_shaped(password, salt, cost):
    h = _talvik.hash_password(password, cost, salt)
    assert _talvik.hash_password(password, cost, salt) == h
    assert _talvik.hash_password(password, cost + 32, salt.encode()) == h
    assert h.startswith(f"${salt}$/$")
    digits = h[len(salt) + 4 :]
    assert digits.count("$") == (1 if cost < 2 else 0)
    assert all("%" <= c <= "~" for c in digits.replace("$", ""))
    if "$" not in salt and len(salt.encode()) < 256:
        assert _talvik.extract_salt(h) == salt


@bounded
@given(
    password=st.binary(max_size=40),
    salt=st.binary(max_size=24),
    cost=st.integers(min_value=0, max_value=3),
)
def test_hash_of_bytes_reads_up_to_nul(password, salt, cost):
    """Bytes with NULs hash as their part before the first NUL; a salt that is not UTF-8 gives a
    hash string that cannot be decoded, on every call alike."""
    before_nul = lambda b: b.split(b"\x00", 1)[0]
    try:
        expected = before_nul(salt).decode()
    except UnicodeDecodeError:
        with pytest.raises(UnicodeDecodeError):
            _talvik.hash_password(password, cost, salt)
        return
    h = _talvik.hash_password(password, cost, salt)
    assert h == _talvik.hash_password(before_nul(password), cost, before_nul(salt))
    assert h.startswith(f"${expected}$/$")


@bounded
@given(password=passwords, cost=st.integers(min_value=0, max_value=3))
def test_generated_salt_reproduces_the_hash(password, cost):
    h = _talvik.hash_password(password, cost)
    salt = _talvik.extract_salt(h)
    assert len(salt) == GENERATED_SALT_LENGTH
    assert salt[0].isascii() and salt[0].isalpha()
    assert all("%" <= c <= "}" for c in salt[1:])
    assert _talvik.hash_password(password, cost, salt) == h

"""Encryptor and Decryptor: whatever the pieces, their bytes are those of the one-shot functions;
the header is checked as soon as it is whole, and a container that never gives one is refused."""

import os

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import talvik

COST = 2
PASSWORD = "bluebird"


def cut(data: bytes, cuts: list[int]) -> list[bytes]:
    """`data` in pieces at the given offsets (sorted, clipped to its length)."""
    points = sorted({min(c, len(data)) for c in cuts} | {0, len(data)})
    return [data[a:b] for a, b in zip(points, points[1:])] or [b""]


def encrypt_in_pieces(data: bytes, cuts: list[int], salt: bytes) -> bytes:
    encryptor = talvik.Encryptor._with_salt(PASSWORD.encode(), COST, salt)
    return b"".join(encryptor.update(p) for p in cut(data, cuts)) + encryptor.finalize()


def decrypt_in_pieces(container: bytes, cuts: list[int], **options: object) -> bytes:
    decryptor = talvik.Decryptor(PASSWORD, **options)
    return b"".join(decryptor.update(p) for p in cut(container, cuts)) + decryptor.finalize()


@settings(max_examples=40, deadline=None)
@given(
    data=st.binary(max_size=6000),
    cuts=st.lists(st.integers(min_value=0, max_value=8000), max_size=12),
)
def test_pieces_give_the_one_shot_bytes(data: bytes, cuts: list[int]) -> None:
    container = talvik.encrypt_bytes(data, PASSWORD, COST)
    salt = talvik.read_container_header(container).salt
    assert encrypt_in_pieces(data, cuts, salt) == container
    assert decrypt_in_pieces(container, cuts) == data == talvik.decrypt_bytes(container, PASSWORD)


@pytest.mark.parametrize("length", [0, 1, 1023, 1024, 1025, 3 * 1024 * 1024 + 7], ids=str)
def test_a_fresh_encryptor_makes_a_container_that_decrypts(length: int) -> None:
    data = os.urandom(length)
    encryptor = talvik.Encryptor(PASSWORD, cost=COST)
    first = encryptor.update(memoryview(data)[: length // 2])
    assert first.startswith(b"TALVIK01")  # the header comes with the first bytes
    container = first + encryptor.update(bytearray(data[length // 2 :])) + encryptor.finalize()
    assert talvik.decrypt_bytes(container, PASSWORD) == data
    assert talvik.read_container_header(container).cost == COST
    with pytest.raises(ValueError, match="finalize"):
        encryptor.update(b"late")


def test_salts_differ_between_encryptors() -> None:
    one, two = (talvik.Encryptor(PASSWORD, cost=COST).finalize() for _ in range(2))
    assert talvik.read_container_header(one).salt != talvik.read_container_header(two).salt


def test_the_header_is_checked_once_whole() -> None:
    container = talvik.encrypt_bytes(b"x" * 5000, PASSWORD, COST)
    size = talvik.read_container_header(container).header_size
    decryptor = talvik.Decryptor("wrong")
    assert decryptor.update(container[: size - 1]) == b""  # held: no check yet
    with pytest.raises(talvik.WrongPassword, match="^Wrong password$"):
        decryptor.update(container[size - 1 : size])
    with pytest.raises(talvik.WorkLimitExceeded, match="more work than max_cost"):
        talvik.Decryptor(PASSWORD, max_cost=1).update(container)


@pytest.mark.parametrize(
    "data",
    [b"", b"TALVIK0", b"NOTACONTAINER" * 100, b"TALVIK01\x10\x00" + b"s" * 10],
    ids=["empty", "short-magic", "other-magic", "cut-in-salt"],
)
def test_what_is_no_container_is_refused(data: bytes) -> None:
    decryptor = talvik.Decryptor(PASSWORD)
    try:
        decryptor.update(data)
    except talvik.MalformedContainer:
        return  # a magic that differs is refused as soon as it is seen
    with pytest.raises(talvik.MalformedContainer):
        decryptor.finalize()


@pytest.mark.parametrize(
    ("make", "error"),
    [
        (lambda: talvik.Encryptor(123), TypeError),
        (lambda: talvik.Encryptor(PASSWORD, cost=31), ValueError),
        (lambda: talvik.Decryptor(PASSWORD, max_cost=99), ValueError),
        (lambda: talvik.Encryptor(PASSWORD, cost=COST).update("text"), TypeError),
    ],
    ids=["password-type", "cost-range", "max-cost-range", "str-data"],
)
def test_wrong_arguments_are_refused(make: object, error: type[Exception]) -> None:
    with pytest.raises(error):
        make()  # type: ignore[operator]

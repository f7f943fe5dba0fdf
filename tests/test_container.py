"""Reading a container's header without hashing, and the work estimate drawn from it."""

import pathlib
import struct

import pytest

import _talvik
from talvik._container import (
    MAX_HEADER_SIZE,
    ContainerHeader,
    MalformedContainer,
    exceeds_work_limit,
    key_derivation_work,
    parse_container_header,
    read_container_header,
)

MAGIC = b"TALVIK01"
CLI_DEFAULT_MAX_COST = 22


def container(salt: bytes = b"s" * 16, cost: int = 10, verifier: bytes = b"v" * 600,
              payload: bytes = b"") -> bytes:
    return (MAGIC + struct.pack("<H", len(salt)) + salt + struct.pack("<HH", cost, len(verifier))
            + verifier + payload)


def header(salt_length: int, cost: int, high_bytes: bool = False) -> ContainerHeader:
    salt = (b"\xe9" if high_bytes else b"s") * salt_length
    return parse_container_header(container(salt=salt, cost=cost))


@pytest.fixture(scope="module")
def sealed() -> bytes:
    return _talvik.encrypt_bytes(b"payload" * 300, "pw", 3)


def test_header_of_a_real_container(sealed):
    found = parse_container_header(sealed)
    (verifier_length,) = struct.unpack_from("<H", sealed, 28)
    assert found == ContainerHeader(
        salt=sealed[10:26], cost=3, verifier_length=verifier_length,
        header_size=30 + verifier_length,
    )
    assert _talvik.decrypt_bytes(sealed[: found.header_size], "pw") == b""


@pytest.mark.parametrize(
    "as_source",
    [bytes, bytearray, memoryview, "path-str", "path-object"],
    ids=["bytes", "bytearray", "memoryview", "str-path", "path-object"],
)
def test_read_container_header_from_content_or_path(tmp_path, sealed, as_source):
    file = tmp_path / "sealed.tlv"
    file.write_bytes(sealed)
    source = {"path-str": str(file), "path-object": file}.get(as_source)
    if source is None:
        source = as_source(sealed)
    assert read_container_header(source) == parse_container_header(sealed)


def test_read_container_header_reads_only_the_header(tmp_path, sealed):
    file = tmp_path / "big.tlv"
    file.write_bytes(sealed + bytes(8 * MAX_HEADER_SIZE))
    assert read_container_header(file).header_size < len(sealed)


@pytest.mark.parametrize(
    "data",
    [
        b"",
        b"TALVIK0",
        b"TALVIK02" + container()[8:],
        MAGIC + b"\x10",
        container()[:9 + 16],
        container()[: 10 + 16 + 3],
        container()[:-1],
        container(cost=31),
        container(cost=63),
    ],
    ids=["empty", "short-magic", "other-magic", "cut-salt-length", "cut-salt", "cut-lengths",
         "cut-verifier", "cost-31", "cost-63"],
)
def test_malformed_headers(data):
    with pytest.raises(MalformedContainer):
        read_container_header(data)
    assert issubclass(MalformedContainer, ValueError)


@pytest.mark.parametrize(
    ("source", "error"),
    [("missing.tlv", FileNotFoundError), (".", IsADirectoryError), (12, TypeError),
     (b"plain.tlv", MalformedContainer)],
    ids=["missing", "directory", "int", "bytes-are-content"],
)
def test_read_container_header_errors(tmp_path, monkeypatch, source, error):
    monkeypatch.chdir(tmp_path)
    pathlib.Path("plain.tlv").write_bytes(container())
    with pytest.raises(error):
        read_container_header(source)


@pytest.mark.parametrize(
    ("salt_length", "cost", "max_cost", "exceeds"),
    [
        (16, 22, CLI_DEFAULT_MAX_COST, False),
        (16, 23, CLI_DEFAULT_MAX_COST, True),
        (16, 25, 20, True),
        (16, 25, 25, False),
        (0, 22, CLI_DEFAULT_MAX_COST, False),
        (65535, 12, 20, True),
        (65535, 12, CLI_DEFAULT_MAX_COST, True),
        (65535, 0, 20, False),
        (1024, 20, CLI_DEFAULT_MAX_COST, True),
        (16, 32 + 10, 20, False),  # the hash counts the cost modulo 32
        (16, 0, 0, False),
        (16, 0, -1, True),
        (16, 30, 1024, False),  # 2.0**1024 overflows
        (65535, 30, 2**31 - 1, False),
    ],
    ids=["default-limit", "one-above", "cost-25", "cost-25-allowed", "empty-salt",
         "widest-salt", "widest-salt-default", "widest-salt-cost-0", "wide-salt",
         "cost-modulo-32", "cost-0", "below-cost-0", "beyond-floats", "widest-beyond-floats"],
)
def test_work_limit(salt_length, cost, max_cost, exceeds):
    assert exceeds_work_limit(header(salt_length, cost), max_cost) is exceeds


def test_work_grows_with_the_widened_salt():
    lengths = [0, 16, 17, 64, 100, 255, 256, 1000, 4096, 20000, 65534, 65535]
    works = [key_derivation_work(header(n, 10)) for n in lengths]
    assert works == sorted(works)
    assert works[1] == 2**10
    # A salt byte of 0x80 or more widens to two bytes, and costs as much as two.
    high = key_derivation_work(header(1000, 10, high_bytes=True))
    assert high == pytest.approx(key_derivation_work(header(2000, 10)))
    assert key_derivation_work(header(65535, 10, high_bytes=True)) > works[-1]

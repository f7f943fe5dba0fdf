"""Reading a container's header without hashing, and the work estimate drawn from it."""

import array
import gzip
import io
import os
import pathlib
import struct
import threading
import time
from collections.abc import Callable

import pytest

import _talvik
import talvik
from talvik._container import (
    MAX_HEADER_SIZE,
    ContainerHeader,
    MalformedContainer,
    exceeds_work_limit,
    key_derivation_work,
    parse_container_header,
    read_container_header,
    read_header_from,
)

MAGIC = b"TALVIK01"
CLI_DEFAULT_MAX_COST = 22
# Only ends a hang: a read that waits for more than the header waits for ever, as the writers
# below stay open.
WAIT_SECONDS = 60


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


def within(seconds: float, call: Callable[[], object]) -> object:
    """What call() returns or raises, on a thread; a failure if it is still busy after `seconds`."""
    outcome: list[object] = []

    def run() -> None:
        try:
            outcome.append(call())
        except Exception as exc:
            outcome.append(exc)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    assert outcome, f"still reading after {seconds} s"
    return outcome[0]


@pytest.fixture
def pipe():
    """The two ends of a pipe, as unbuffered files that the test may close early."""
    read_end, write_end = os.pipe()
    with open(read_end, "rb", buffering=0) as reader, open(write_end, "wb", buffering=0) as writer:
        yield reader, writer


def test_header_of_a_real_container(sealed):
    found = parse_container_header(sealed)
    (verifier_length,) = struct.unpack_from("<H", sealed, 28)
    assert found == ContainerHeader(
        salt=sealed[10:26], cost=3, verifier_length=verifier_length,
        header_size=30 + verifier_length,
    )
    assert _talvik.decrypt_bytes(sealed[: found.header_size], "pw") == b""


def test_header_is_a_read_only_value():
    found = ContainerHeader(b"salt", 12, 600, 634)
    assert repr(found) == "ContainerHeader(salt=b'salt', cost=12, verifier_length=600, header_size=634)"
    assert found == ContainerHeader(b"salt", 12, 600, 634)
    assert hash(found) == hash(ContainerHeader(b"salt", 12, 600, 634))
    assert len({found, ContainerHeader(b"salt", 13, 600, 634)}) == 2
    assert found != (b"salt", 12, 600, 634)
    match found:
        case ContainerHeader(salt, cost, verifier_length=600):
            assert (salt, cost) == (b"salt", 12)
        case _:
            pytest.fail("the header's fields do not match by position and name")
    for field in ("salt", "cost", "verifier_length", "header_size"):
        with pytest.raises(AttributeError):
            setattr(found, field, 0)
    assert found.cost == 12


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


@pytest.mark.parametrize("held", ["descriptor", "buffered-file", "raw-file"])
def test_read_container_header_from_a_held_file_leaves_its_position(tmp_path, sealed, held):
    file = tmp_path / "sealed.tlv"
    file.write_bytes(b"before" + sealed)
    with open(file, "rb", buffering=0 if held == "raw-file" else -1) as stream:
        stream.seek(len(b"before"))
        source = stream.fileno() if held == "descriptor" else stream
        assert read_container_header(source) == parse_container_header(sealed)
        assert stream.tell() == len(b"before")
        assert os.lseek(stream.fileno(), 0, os.SEEK_CUR) == len(b"before")
        assert stream.read() == sealed

@pytest.mark.parametrize(
    "wrap",
    [io.BytesIO, lambda data: gzip.GzipFile(fileobj=io.BytesIO(gzip.compress(data)))],
    ids=["bytesio", "gzip"],
)
def test_read_container_header_reads_an_object_through_its_methods(sealed, wrap):
    source = wrap(b"before" + sealed)
    source.seek(len(b"before"))
    assert read_container_header(source) == parse_container_header(sealed)
    assert source.tell() == len(b"before")  # left where it was
    assert source.read() == sealed



def test_read_container_header_of_a_stream_takes_the_header_only(pipe, sealed):
    reader, writer = pipe
    writer.write(sealed)
    writer.close()
    found = read_container_header(reader.fileno())
    assert found == parse_container_header(sealed)
    assert reader.read() == sealed[found.header_size:]


@pytest.mark.parametrize("as_source", ["content", "path"])
def test_read_container_header_refuses_more_work_than_max_cost(tmp_path, as_source):
    data = container(cost=12)
    file = tmp_path / "c.tlv"
    file.write_bytes(data)
    source = data if as_source == "content" else file
    assert read_container_header(source, max_cost=12).cost == 12
    with pytest.raises(ValueError, match="max_cost=11"):
        read_container_header(source, max_cost=11)
    with pytest.raises(ValueError, match="max_cost"):
        read_container_header(source, max_cost=31)


def test_read_container_header_reads_only_the_header(tmp_path, sealed):
    file = tmp_path / "big.tlv"
    file.write_bytes(sealed + bytes(8 * MAX_HEADER_SIZE))
    assert read_container_header(file).header_size < len(sealed)


def _interleaved(data: bytes) -> memoryview:
    """A strided view whose items are `data`."""
    return memoryview(bytes(b for byte in data for b in (byte, 0xAA)))[::2]


CONTAINER_VIEWS = {
    "16-bit-items": lambda d: memoryview(array.array("H", d)),
    "64-bit-items": lambda d: memoryview(d).cast("Q"),
    "two-dimensional": lambda d: memoryview(d).cast("B", (8, len(d) // 8)),
    "strided": _interleaved,
}


@pytest.mark.parametrize("form", CONTAINER_VIEWS)
def test_buffers_are_counted_in_bytes_as_decrypt_bytes_counts_them(sealed, form):
    padded = sealed + bytes(-len(sealed) % 64)
    view = CONTAINER_VIEWS[form](padded)
    assert read_container_header(view) == parse_container_header(sealed)
    assert talvik.decrypt_bytes(view, "pw") == talvik.decrypt_bytes(padded, "pw")


def test_a_strided_view_is_the_bytes_it_shows(sealed):
    view = memoryview(sealed)[::2]
    for call in (read_container_header, lambda v: talvik.decrypt_bytes(v, "pw")):
        with pytest.raises(MalformedContainer):
            call(view)


def test_a_bytearray_can_be_resized_while_an_error_about_it_lives(sealed):
    data = bytearray(sealed[:20])
    with pytest.raises(MalformedContainer) as raised:
        read_container_header(data)
    data.extend(sealed[20:])  # the traceback in `raised` still holds the frames that read it
    assert read_container_header(data) == parse_container_header(sealed)
    data.clear()


@pytest.mark.parametrize("in_pieces", [False, True], ids=["at-once", "in-pieces"])
def test_read_header_from_reads_the_header_and_not_a_byte_more(sealed, pipe, in_pieces):
    reader, writer = pipe
    cuts = (9, 20, 31, len(sealed)) if in_pieces else (len(sealed),)

    def write() -> None:
        start = 0
        for cut in cuts:
            time.sleep(0.02 if in_pieces else 0)
            writer.write(sealed[start:cut])
            start = cut

    writing = threading.Thread(target=write)
    writing.start()
    header, raw = within(WAIT_SECONDS, lambda: read_header_from(reader.fileno()))
    writing.join()
    assert header == parse_container_header(sealed)
    assert raw == sealed[: header.header_size]
    assert reader.read(len(sealed)) == sealed[header.header_size :]


@pytest.mark.parametrize(
    ("data", "writer_stays"),
    [
        (b"", False),
        (b"TALVIK0", False),
        (b"XY", True),
        (b"TALVIK02", True),
        (container()[:20], False),
        (container()[:-1], False),
        (container(cost=31), True),
    ],
    ids=["empty", "short-magic", "other-start", "other-magic", "cut-salt", "cut-verifier",
         "cost-31"],
)
def test_read_header_from_refuses_what_is_no_header(pipe, data, writer_stays):
    reader, writer = pipe
    writer.write(data)
    if not writer_stays:
        writer.close()
    assert isinstance(within(WAIT_SECONDS, lambda: read_header_from(reader.fileno())),
                      MalformedContainer)


@pytest.mark.needs_fifo
def test_read_container_header_from_a_fifo_whose_writer_stays_open(tmp_path, sealed):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    done = threading.Event()

    def write() -> None:
        with open(fifo, "wb", buffering=0) as stream:
            stream.write(sealed)
            done.wait()

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    try:
        found = within(WAIT_SECONDS, lambda: read_container_header(fifo))
    finally:
        done.set()
    writer.join()
    assert found == parse_container_header(sealed)


class BytesPath:
    def __init__(self, path: bytes) -> None:
        self.path = path

    def __fspath__(self) -> bytes:
        return self.path


@pytest.mark.parametrize(
    ("source", "error", "filename"),
    [
        pytest.param(BytesPath(b"missing-\xff"), FileNotFoundError, b"missing-\xff",
                     marks=pytest.mark.needs_posix("file names of any bytes")),
        (pathlib.Path("missing"), FileNotFoundError, "missing"),
        # Opens, then fails to read (EIO).
        pytest.param("/proc/self/mem", OSError, "/proc/self/mem", marks=pytest.mark.needs_proc),
    ],
    ids=["bytes-path", "path-object", "read-fails"],
)
def test_read_errors_name_the_path_as_given(tmp_path, monkeypatch, source, error, filename):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as raised:
        read_container_header(source)
    assert raised.value.filename == filename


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
    [("missing.tlv", FileNotFoundError), (".", IsADirectoryError), (1.5, TypeError),
     (2**20, OSError), (b"plain.tlv", MalformedContainer)],
    ids=["missing", "directory", "float", "closed-descriptor", "bytes-are-content"],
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

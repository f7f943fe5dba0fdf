"""Typed use of the talvik package, checked with `mypy --strict` by tests/test_package.py.

accepted_calls() is also run, to show that everything the types accept works; each entry of
REJECTED_CALLS fails at run time, and mypy must reject it too: under --strict an ignore comment
that is not needed is itself an error, so a stub that is too permissive fails the check.
"""

import asyncio
import io
import threading
from collections.abc import Callable
from pathlib import Path
from typing import assert_type

import _talvik
import talvik
import talvik.aio
from talvik import _unlocked


def accepted_calls(directory: Path) -> None:
    assert_type(talvik.__version__, str)
    stored = assert_type(talvik.hash_password("pw", 2), str)
    assert_type(talvik.hash_password(b"pw", cost=2, salt=b"salt"), str)
    assert_type(talvik.hash_password(bytearray(b"pw"), 2, bytearray(b"salt")), str)
    assert_type(talvik.hash_password(password="pw", cost=2, salt=None), str)
    assert_type(talvik.hash_password("pw", 2, progress=lambda done, total: None), str)
    assert_type(talvik.extract_salt(stored), str)
    assert_type(talvik.extract_salt(hash=stored.encode()), str)
    assert_type(talvik.verify_password("pw", stored, cost=2), bool)
    assert_type(talvik.verify_password(b"pw", bytearray(stored.encode()), 2), bool)

    sealed = assert_type(talvik.encrypt_bytes(b"data", "pw", cost=2), bytes)
    assert_type(talvik.encrypt_bytes(bytearray(b"data"), b"pw", 2), bytes)
    assert_type(talvik.encrypt_bytes(memoryview(b"data"), password=bytearray(b"pw")), bytes)
    assert_type(talvik.decrypt_bytes(sealed, password=bytearray(b"pw")), bytes)
    assert_type(talvik.decrypt_bytes(memoryview(sealed), "pw", max_cost=22), bytes)
    assert_type(talvik.decrypt_bytes(bytearray(sealed), "pw", max_cost=None), bytes)
    assert_type(_talvik.decrypt_bytes(data=sealed, password=b"pw"), bytes)
    header = assert_type(talvik.read_container_header(sealed), talvik.ContainerHeader)
    assert_type(header.salt, bytes)
    assert_type(header.cost + header.verifier_length + header.header_size, int)
    try:
        talvik.decrypt_bytes(b"not a container", "pw")
    except talvik.MalformedContainer as exc:
        assert_type(exc, talvik.MalformedContainer)
    assert_type(_unlocked.hash_password(bytearray(b"pw"), cost=2, salt=None), str)
    assert_type(_unlocked.extract_salt(stored), str)
    unlocked_sealed = assert_type(_unlocked.encrypt_bytes(b"data", b"pw", 2), bytes)
    assert_type(_unlocked.decrypt_bytes(unlocked_sealed, "pw"), bytes)
    assert_type(_unlocked.__version__, str)

    stop, seen = threading.Event(), list[tuple[int, int | None]]()
    assert_type(talvik.hash_password("pw", 2, cancel=stop), str)
    assert_type(talvik.verify_password("pw", stored, 2, cancel=None), bool)
    watched = talvik.encrypt_bytes(b"data", "pw", 2, cancel=stop, progress=lambda d, t: None)
    assert_type(talvik.decrypt_bytes(watched, "pw", progress=lambda d, t: seen.append((d, t))),
                bytes)
    assert_type(_unlocked.hash_password("pw", 2, poll=lambda d, t: None), str)
    assert_type(_unlocked.decrypt_bytes(watched, "pw", poll=None), bytes)
    try:
        stop.set()
        talvik.encrypt_bytes(b"data", "pw", cancel=stop)
    except talvik.Cancelled as exc:
        assert_type(exc, talvik.Cancelled)

    plain, container = directory / "plain.bin", directory / "plain.tlv"
    plain.write_bytes(b"data")
    talvik.encrypt_file(plain, container, "pw", 2, threads=0, io_buf_mb=1)
    talvik.encrypt_file(str(plain), bytes(container), b"pw", cost=2)
    assert_type(talvik.read_container_header(container), talvik.ContainerHeader)
    with open(container, "rb") as stream:
        talvik.read_container_header(stream, max_cost=22, cancel=threading.Event())
        talvik.read_container_header(stream.fileno(), max_cost=None, cancel=None)
    talvik.decrypt_file(
        input_file=bytes(container), output_file=str(plain), password="pw", threads=1, io_buf_mb=1
    )
    talvik.decrypt_file(container, plain, "pw", max_cost=22)
    assert plain.read_bytes() == b"data"
    _unlocked.encrypt_file(str(plain), bytes(container), b"pw", 2, 1, io_buf_mb=1)
    _unlocked.decrypt_file(str(container), str(plain), password="pw", threads=0)
    assert plain.read_bytes() == b"data"
    _unlocked.encrypt_job(bytes(plain), bytes(container), "pw", 2, 1, 1, sync=True,
                          source_name=str(plain), destination_name=str(container))
    with open(container, "rb") as source, open(plain, "wb") as target:
        _unlocked.decrypt_job(source.fileno(), target.fileno(), b"pw", 1, 1, replaces=None,
                              poll=lambda d, t: None, source_name=b"in", destination_name="out")
    assert plain.read_bytes() == b"data"
    asyncio.run(awaited_calls(directory))


async def awaited_calls(directory: Path) -> None:
    stored = assert_type(await talvik.aio.hash_password("pw", 2, progress=lambda d, t: None), str)
    assert_type(await talvik.aio.verify_password("pw", stored, cost=2), bool)
    assert_type(await talvik.aio.extract_salt(stored), str)
    sealed = assert_type(await talvik.aio.encrypt_bytes(b"data", "pw", 2), bytes)
    assert_type(await talvik.aio.decrypt_bytes(sealed, "pw", cancel=threading.Event()), bytes)
    assert_type(await talvik.aio.read_container_header(sealed), talvik.ContainerHeader)
    plain, container = directory / "aio-plain", directory / "aio-container"
    plain.write_bytes(b"data")
    assert_type(await talvik.aio.encrypt_file(plain, container, "pw", 2, threads=0), None)
    await talvik.aio.decrypt_file(container, plain, "pw", progress=lambda d, t: None)

    encryptor = talvik.Encryptor("pw", cost=2)
    pieces = [encryptor.update(b"da"), encryptor.update(memoryview(b"ta")), encryptor.finalize()]
    decryptor = talvik.Decryptor(b"pw", max_cost=22)
    assert b"".join(assert_type(decryptor.update(p), bytes) for p in pieces) + assert_type(
        decryptor.finalize(), bytes) == b"data"
    with talvik.open(container, "wb", password="pw", cost=2, threads=1) as sealed_file:
        assert_type(sealed_file, talvik.ContainerFile)
        assert_type(sealed_file.write(bytearray(b"data")), int)
        assert_type(sealed_file.header, talvik.ContainerHeader)
    with talvik.open(str(container), "rt", password=b"pw", encoding="utf-8") as text:
        assert_type(text.read(), str)
    with open(container, "rb") as stream, talvik.open(stream, password="pw", max_cost=22) as f:
        assert_type(f.read(2) + f.read1(), bytes)
        assert_type(f.seek(0, 2), int)
    talvik.encrypt_file(io.BytesIO(b"data"), io.BytesIO(), "pw", cost=2)
    assert_type(_unlocked.encrypt_stream(b"pw", 2, 1)[0].update(b"x"), bytes)


REJECTED_CALLS: list[Callable[[], object]] = [
    lambda: asyncio.run(talvik.aio.hash_password(None)),  # type: ignore[arg-type]
    lambda: asyncio.run(talvik.aio.decrypt_bytes(b"data", "pw", 22)),  # type: ignore[call-arg]
    lambda: talvik.Encryptor("pw", cost=0).update("text"),  # type: ignore[arg-type]
    lambda: talvik.encrypt_bytes("data", "pw"),  # type: ignore[arg-type]
    lambda: talvik.decrypt_bytes([1, 2], "pw"),  # type: ignore[arg-type]
    lambda: talvik.decrypt_bytes(b"data", "pw", 22),  # type: ignore[call-arg]
    lambda: talvik.decrypt_bytes(b"data", "pw", max_cost="22"),  # type: ignore[arg-type]
    lambda: talvik.hash_password(None),  # type: ignore[arg-type]
    lambda: talvik.hash_password("pw", cost=10.0),  # type: ignore[arg-type]
    lambda: talvik.hash_password("pw", salt=123),  # type: ignore[arg-type]
    lambda: talvik.extract_salt(123),  # type: ignore[arg-type]
    lambda: talvik.encrypt_file(bytearray(b"in"), "out", "pw"),  # type: ignore[arg-type]
    lambda: talvik.decrypt_file("in", "out", "pw", cost=10),  # type: ignore[call-arg]
    lambda: talvik.decrypt_bytes(b"data"),  # type: ignore[call-arg]
    lambda: talvik.verify_password("pw", 123),  # type: ignore[arg-type]
    lambda: talvik.read_container_header(1.5),  # type: ignore[arg-type]
    lambda: talvik.read_container_header(b"", cancel=1),  # type: ignore[arg-type]
    lambda: _unlocked.encrypt_bytes(bytearray(b"data"), "pw"),  # type: ignore[arg-type]
    lambda: _unlocked.extract_salt(123),  # type: ignore[arg-type]
    lambda: _unlocked.decrypt_file("in", "out", "pw", cost=10),  # type: ignore[call-arg]
    lambda: talvik.hash_password("pw", cancel=True),  # type: ignore[arg-type]
    lambda: _unlocked.encrypt_job(
        "in",  # type: ignore[arg-type]
        b"out", "pw", 0, 1, 1, source_name="in", destination_name="out",
    ),
    lambda: talvik.encrypt_bytes(b"data", "pw", progress=1),  # type: ignore[arg-type]
    lambda: _unlocked.encrypt_bytes(b"data", "pw", 2, lambda d, t: None),  # type: ignore[call-arg]
]

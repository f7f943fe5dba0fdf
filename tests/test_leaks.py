"""Thousands of calls of each function, on success and failure paths, leave no memory or file
descriptors behind.

The inputs are chosen so that every buffer the core hands out is several KiB (long passwords give
long key strings and verifiers at cost 0): a leak of any of them per call would add several MiB
of resident memory, above the slack allowed for the allocator's own fluctuation. The file
functions' piece buffers (256 KiB each), leaked, would show as well.
"""

import gc
import os

import pytest

import _talvik

WARM_UP = 300
RESIDENT_SLACK = 2 * 1024 * 1024
ADDRESS_SPACE_SLACK = 16 * 1024 * 1024
PASSWORD = "p" * 3000
HUGE_CHUNK_MIB = 2**31 - 1  # a chunk of about 2 PiB: streamed in pieces all the same
DATA = bytes(range(256)) * 16
FILE_DATA = bytes(range(256)) * 256


def memory() -> tuple[int, int]:
    """Address space and resident memory of this process, in bytes."""
    page = os.sysconf("SC_PAGE_SIZE")
    with open("/proc/self/statm") as f:
        size, resident = f.read().split()[:2]
    return int(size) * page, int(resident) * page


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def raises(fn, *args, **kwargs) -> None:
    try:
        fn(*args, **kwargs)
    except (RuntimeError, ValueError, MemoryError):
        return
    raise AssertionError(f"{fn.__name__} did not fail")


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("leaks")
    plain, container = d / "plain", d / "container"
    plain.write_bytes(FILE_DATA)
    _talvik.encrypt_file(str(plain), str(container), PASSWORD, 0)
    names = ("plain", "container", "out", "missing")
    return {name: str(d / name) for name in names}


def hash_calls(files):
    _talvik.hash_password(PASSWORD, 0, "s" * 16)
    _talvik.hash_password(PASSWORD, 0)
    raises(_talvik.hash_password, PASSWORD, 31, "salt")


def extract_calls(files):
    _talvik.extract_salt("$" + "a" * 255 + "$/$x")
    raises(_talvik.extract_salt, "$" + "a" * 256 + "$/$x")


def encrypt_bytes_calls(files):
    _talvik.encrypt_bytes(DATA, PASSWORD, 0)
    raises(_talvik.encrypt_bytes, DATA, PASSWORD, 31)


CONTAINER = _talvik.encrypt_bytes(DATA, PASSWORD, 0)


def decrypt_bytes_calls(files):
    assert _talvik.decrypt_bytes(CONTAINER, PASSWORD) == DATA
    raises(_talvik.decrypt_bytes, CONTAINER, "wrong")
    raises(_talvik.decrypt_bytes, CONTAINER[:40], PASSWORD)


def encrypt_file_calls(files):
    _talvik.encrypt_file(files["plain"], files["out"], PASSWORD, 0, 1, 1)
    raises(_talvik.encrypt_file, files["missing"], files["out"], PASSWORD, 0)
    raises(_talvik.encrypt_file, files["plain"], "/dev/full", PASSWORD, 0)
    _talvik.encrypt_file(files["plain"], files["out"], PASSWORD, 0, 2, HUGE_CHUNK_MIB)


def decrypt_file_calls(files):
    _talvik.decrypt_file(files["container"], files["out"], PASSWORD, 2, 1)
    raises(_talvik.decrypt_file, files["container"], files["out"], "wrong")
    raises(_talvik.decrypt_file, files["plain"], files["out"], PASSWORD)
    read_end, write_end = os.pipe()
    os.write(write_end, CONTAINER)  # the whole container fits the pipe's buffer
    os.close(write_end)
    _talvik.decrypt_file(f"/dev/fd/{read_end}", files["out"], PASSWORD, 2, HUGE_CHUNK_MIB)
    os.close(read_end)


# function: (calls, rounds)
LOOPS = {
    "hash_password": (hash_calls, 4000),
    "extract_salt": (extract_calls, 20000),
    "encrypt_bytes": (encrypt_bytes_calls, 2000),
    "decrypt_bytes": (decrypt_bytes_calls, 2000),
    "encrypt_file": (encrypt_file_calls, 600),
    "decrypt_file": (decrypt_file_calls, 600),
}


@pytest.mark.needs_proc  # reads this process's memory and descriptors there
@pytest.mark.parametrize("loop", LOOPS.values(), ids=LOOPS.keys())
def test_repeated_calls_do_not_grow(files, loop):
    calls, rounds = loop
    for _ in range(WARM_UP):
        calls(files)
    gc.collect()
    (size_before, resident_before), fds_before = memory(), open_descriptors()
    for _ in range(rounds):
        calls(files)
    gc.collect()
    size_after, resident_after = memory()
    grown = resident_after - resident_before
    assert grown < RESIDENT_SLACK, f"resident memory grew by {grown} bytes over {rounds} rounds"
    grown = size_after - size_before
    assert grown < ADDRESS_SPACE_SLACK, f"address space grew by {grown} bytes over {rounds} rounds"
    assert open_descriptors() == fds_before

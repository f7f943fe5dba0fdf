"""File encryption through the bindings: round trips, interchange, errors, lock release."""

import faulthandler
import os
import pathlib
import subprocess
import sys
import threading

import pytest

import _talvik
import talvik

MiB = 1024 * 1024
PASSWORD = "file password"
OTHER_PASSWORD = "a different secret entirely"


def pattern(size: int, seed: int = 1) -> bytes:
    return bytes((i * 131 + seed) & 0xFF for i in range(min(size, 65536))) * (size // 65536) + bytes(
        (i * 131 + seed) & 0xFF for i in range(size % 65536)
    )


@pytest.fixture
def plain(tmp_path):
    def make(size: int) -> pathlib.Path:
        p = tmp_path / f"plain-{size}"
        p.write_bytes(pattern(size, size))
        return p

    return make


@pytest.mark.parametrize(
    "size",
    [0, 1, 1023, MiB, MiB + 1, 3 * MiB + 5],
    ids=["empty", "one-byte", "under-a-block", "one-chunk", "chunk-plus-one", "several-chunks"],
)
def test_round_trip_across_settings(tmp_path, plain, size):
    src = plain(size)
    sealed = {}
    for threads, io_buf_mb in [(1, 1), (2, 3), (8, 0), (0, 1), (-1, 3)]:
        out = tmp_path / f"sealed-{threads}-{io_buf_mb}"
        _talvik.encrypt_file(str(src), str(out), PASSWORD, 1, threads, io_buf_mb)
        sealed[(threads, io_buf_mb)] = out
    for out in sealed.values():
        for threads, io_buf_mb in [(1, 3), (8, 1), (-1, 0)]:
            back = tmp_path / "back"
            _talvik.decrypt_file(str(out), str(back), PASSWORD, threads=threads, io_buf_mb=io_buf_mb)
            assert back.read_bytes() == src.read_bytes()
    # A fresh container salt every time: same input, same password, different files.
    assert len({p.read_bytes() for p in sealed.values()}) == len(sealed)
    assert all(p.stat().st_size == size + 30 + int.from_bytes(p.read_bytes()[28:30], "little") for p in sealed.values())


def test_files_and_bytes_containers_interchange(tmp_path, plain):
    src = plain(MiB + 3000)
    _talvik.encrypt_file(str(src), str(tmp_path / "sealed"), PASSWORD, cost=12, io_buf_mb=1)
    assert _talvik.decrypt_bytes((tmp_path / "sealed").read_bytes(), PASSWORD) == src.read_bytes()
    (tmp_path / "from-bytes").write_bytes(_talvik.encrypt_bytes(src.read_bytes(), PASSWORD, 2))
    _talvik.decrypt_file(str(tmp_path / "from-bytes"), str(tmp_path / "back"), PASSWORD)
    assert (tmp_path / "back").read_bytes() == src.read_bytes()


def test_paths_as_str_and_bytes_but_not_path_objects(tmp_path, plain):
    src = plain(10)
    _talvik.encrypt_file(os.fsencode(src), os.fsencode(tmp_path / "sealed"), PASSWORD.encode(), 0)
    _talvik.decrypt_file(str(tmp_path / "sealed"), bytearray(os.fsencode(tmp_path / "back")), PASSWORD, 1, 1)
    assert (tmp_path / "back").read_bytes() == src.read_bytes()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _talvik.encrypt_file(src, str(tmp_path / "x"), PASSWORD)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _talvik.decrypt_file(str(tmp_path / "sealed"), tmp_path / "x", PASSWORD)
    with pytest.raises(TypeError):
        _talvik.encrypt_file(str(src), str(tmp_path / "x"), PASSWORD, threads=1.0)
    assert not (tmp_path / "x").exists()


@pytest.mark.needs_dev_full
def test_errors(tmp_path, plain):
    src = plain(5000)
    sealed = tmp_path / "sealed"
    _talvik.encrypt_file(str(src), str(sealed), PASSWORD, 0)
    enc_failed = r"^encrypt_file\(\) failed \(code -1\)$"
    dec_failed = r"^decrypt_file\(\) failed \(code -1\)$"

    with pytest.raises(RuntimeError, match=enc_failed):
        _talvik.encrypt_file(str(tmp_path / "missing"), str(tmp_path / "x"), PASSWORD)
    with pytest.raises(RuntimeError, match=dec_failed):
        _talvik.decrypt_file(str(tmp_path / "missing"), str(tmp_path / "x"), PASSWORD)
    with pytest.raises(RuntimeError, match=enc_failed):
        _talvik.encrypt_file(str(src), str(tmp_path / "no" / "dir"), PASSWORD, 0)
    with pytest.raises(RuntimeError, match=enc_failed):
        _talvik.encrypt_file(str(src), "/dev/full", PASSWORD, 0)
    with pytest.raises(RuntimeError, match=enc_failed):
        _talvik.encrypt_file(str(src), str(src), PASSWORD, 0)
    assert src.read_bytes() == pattern(5000, 5000)

    (tmp_path / "cut").write_bytes(sealed.read_bytes()[:29])
    (tmp_path / "magic").write_bytes(b"TALVIK02" + sealed.read_bytes()[8:])
    for bad in ("cut", "magic"):
        with pytest.raises(RuntimeError, match=dec_failed):
            _talvik.decrypt_file(str(tmp_path / bad), str(tmp_path / "x"), PASSWORD)
    assert not (tmp_path / "x").exists()

    existing = tmp_path / "existing"
    existing.write_bytes(b"precious")
    with pytest.raises(ValueError, match="^Wrong password$"):
        _talvik.decrypt_file(str(sealed), str(existing), OTHER_PASSWORD)
    assert existing.read_bytes() == b"precious"


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_other_threads_run_while_a_file_is_encrypted(tmp_path):
    """The call reads a named pipe that only this thread feeds, so it can finish only if this
    thread runs Python while the call is inside the core; were the lock held, the watchdog ends
    the run instead of letting it hang."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    data = bytes(range(256)) * 4096
    failure = []

    def encrypt():
        try:
            _talvik.encrypt_file(str(fifo), str(tmp_path / "sealed"), PASSWORD, 0, 1, 1)
        except BaseException as exc:
            failure.append(exc)

    faulthandler.dump_traceback_later(120, exit=True)
    try:
        worker = threading.Thread(target=encrypt)
        worker.start()
        with open(fifo, "wb") as feed:
            for offset in range(0, len(data), 4096):
                feed.write(data[offset : offset + 4096])
                feed.flush()
        worker.join()
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert failure == []
    assert _talvik.decrypt_bytes((tmp_path / "sealed").read_bytes(), PASSWORD) == data


def test_parallel_file_operations_round_trip(tmp_path, plain):
    sources = [plain(MiB // 2 + i * 1111) for i in range(6)]
    errors = []

    def work(i, src):
        try:
            _talvik.encrypt_file(str(src), str(tmp_path / f"s{i}"), f"pw{i}", 2, 2, 1)
            _talvik.decrypt_file(str(tmp_path / f"s{i}"), str(tmp_path / f"b{i}"), f"pw{i}", 2, 1)
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i, s)) for i, s in enumerate(sources)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for i, src in enumerate(sources):
        assert (tmp_path / f"b{i}").read_bytes() == src.read_bytes()


CHILD_PEAK_GROWTH = """
import sys, _talvik

def kib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field))

with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak starts again from here
before = kib("VmHWM:")
_talvik.encrypt_file(sys.argv[1], sys.argv[2], "pw", 0, 0, int(sys.argv[3]))
print((kib("VmHWM:") - before) * 1024)
"""


@pytest.mark.needs_proc
@pytest.mark.parametrize("io_buf_mb", [64, 2**31 - 1], ids=["64-MiB", "2-PiB"])
@pytest.mark.parametrize("source", ["file", "pipe"])
def test_memory_stays_bounded_whatever_the_chunk_size(tmp_path, source, io_buf_mb):
    """Workers move a chunk piece by piece, never whole: neither a chunk as large as the file
    nor one no allocator could hand out makes the call hold more than a few pieces."""
    src = tmp_path / "plain"
    src.write_bytes(pattern(MiB, 7) * 64)
    sealed, back = tmp_path / "sealed", tmp_path / "back"

    def encrypt_in_child(name, stdin):
        args = [sys.executable, "-c", CHILD_PEAK_GROWTH, name, str(sealed), str(io_buf_mb)]
        return subprocess.run(args, stdin=stdin, capture_output=True, text=True, check=True)

    if source == "pipe":
        with subprocess.Popen(["cat", str(src)], stdout=subprocess.PIPE) as cat:
            child = encrypt_in_child("/dev/stdin", cat.stdout)
    else:
        child = encrypt_in_child(str(src), subprocess.DEVNULL)
    assert int(child.stdout) < 16 * MiB
    _talvik.decrypt_file(str(sealed), str(back), "pw")
    assert back.read_bytes() == src.read_bytes()


# Runs in a child whose address space may grow by 512 MiB at most.
BOUNDED_ROUND_TRIP = """
import resource, sys, _talvik
src, sealed, back = sys.argv[1:]
with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * resource.getpagesize()
limit = size + 512 * 1024 * 1024
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
for io_buf_mb in (4096, 4097, 2**31 - 1):
    _talvik.encrypt_file(src, sealed, "pw", 0, 1, io_buf_mb)
    _talvik.decrypt_file(sealed, back, "pw", 1, io_buf_mb)
    with open(src, "rb") as a, open(back, "rb") as b:
        assert a.read() == b.read(), io_buf_mb
"""


@pytest.mark.needs_proc
def test_chunks_of_4_gib_and_more_take_no_more_memory_than_the_file(tmp_path, plain):
    src = plain(3 * MiB + 5)
    paths = [str(src), str(tmp_path / "sealed"), str(tmp_path / "back")]
    result = subprocess.run(
        [sys.executable, "-c", BOUNDED_ROUND_TRIP, *paths], capture_output=True, text=True
    )
    assert result.returncode == 0, result.stderr


def test_non_ascii_paths(tmp_path):
    names = ["entrée-€-文件-😀", "versiegelt-ß", "ouvert-Ω"]
    src, sealed, back = (tmp_path / name for name in names)
    src.write_bytes(pattern(5000))
    talvik.encrypt_file(str(src), str(sealed), PASSWORD, 0)
    talvik.decrypt_file(str(sealed), str(back), PASSWORD)
    assert back.read_bytes() == src.read_bytes()
    assert sorted(os.listdir(tmp_path)) == sorted(names)

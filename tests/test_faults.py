"""File operations against hostile paths, devices and limits.

Every case must end in the function's documented error, leave the input as it was, and leave an
existing output file as it was wherever the failure comes before the output is opened. Where the
output had already been opened (the input turned out unreadable only while streaming, or a worker
could not be started), it may hold the container header and nothing more. A failure in the middle
of the payload leaves a prefix of the right bytes: never a hole, never more than was written.
"""

import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass

import pytest

import _talvik

try:
    import resource
except ImportError:  # no resource limits: run_unprivileged skips
    resource = None

PASSWORD = "correct horse"
COST = 0
MAGIC = b"TALVIK01"
SALT_LENGTH_AT = len(MAGIC)
ENCRYPT_FAILED = "encrypt_file() failed (code -1)"
DECRYPT_FAILED = "decrypt_file() failed (code -1)"
WRONG_PASSWORD = "Wrong password"
EXISTING_OUTPUT = b"an output file that was there before\n"
NOBODY = 65534
# A 3000-byte password at cost 2 gives a verifier of more than 65535 bytes, which the container's
# 16-bit length field cannot record: the container must not be written at all.
LONG_VERIFIER = {"password": "p" * 3000, "cost": 2}
SKIP = "skip:"


@dataclass
class Snapshot:
    """What a path holds: its bytes (or directory listing) and identity, or None if absent."""

    path: str
    state: tuple | None = None

    def __post_init__(self):
        self.state = self.take()

    def take(self):
        try:
            st = os.stat(self.path)
        except FileNotFoundError:
            return None
        if stat.S_ISDIR(st.st_mode):
            return ("dir", sorted(os.listdir(self.path)), st.st_mtime_ns)
        if not stat.S_ISREG(st.st_mode):
            return ("device", st.st_rdev)
        with open(self.path, "rb") as f:
            return ("file", f.read(), st.st_ino, st.st_mtime_ns)

    def unchanged(self) -> bool:
        return self.take() == self.state


def exactly(message: str) -> str:
    return f"^{re.escape(message)}$"


def read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def write(path: str, data: bytes) -> None:
    with open(path, "wb") as f:
        f.write(data)


@pytest.fixture
def place():
    """A scratch directory that an unprivileged child process may use as well (pytest's own
    temporary directories are private to root), with a plaintext, its container, an existing
    output file and an empty subdirectory."""
    root = tempfile.mkdtemp(prefix="talvik-faults-")
    os.chmod(root, 0o777)
    p = lambda name: os.path.join(root, name)
    write(p("plain"), bytes(range(256)) * 20)
    _talvik.encrypt_file(p("plain"), p("container"), PASSWORD, COST)
    write(p("existing"), EXISTING_OUTPUT)
    os.mkdir(p("subdir"))
    os.link(p("plain"), p("plain-hardlink"))
    os.link(p("container"), p("container-hardlink"))
    try:
        os.symlink(p("plain"), p("plain-symlink"))
        os.symlink(p("container"), p("container-symlink"))
    except OSError:  # no right to make them here: the cases that use them skip (needs_symlink)
        pass
    for name in ("plain", "container", "existing"):
        os.chmod(p(name), 0o644)
    yield p
    shutil.rmtree(root)


def empty_container_or(output: Snapshot) -> bool:
    """The output is as it was, or holds a whole container header with no payload."""
    if output.unchanged():
        return True
    return _talvik.decrypt_bytes(read(output.path), PASSWORD) == b""


def header_length(container: bytes) -> int:
    (salt_len,) = struct.unpack_from("<H", container, SALT_LENGTH_AT)
    (verifier_len,) = struct.unpack_from("<H", container, SALT_LENGTH_AT + 4 + salt_len)
    return SALT_LENGTH_AT + 6 + salt_len + verifier_len


def with_cost(container: bytes, cost: int) -> bytes:
    (salt_len,) = struct.unpack_from("<H", container, SALT_LENGTH_AT)
    at = SALT_LENGTH_AT + 2 + salt_len
    return container[:at] + struct.pack("<H", cost) + container[at + 2 :]


# ---- encrypt_file --------------------------------------------------------------------------

# id: (input, output, extra keyword arguments, error, message, what the output holds afterwards).
# A relative input or output is a name in the scratch directory; an absolute one is used as is.
ENCRYPT_CASES = {
    "missing-input": ("nope", "existing", {}, RuntimeError, ENCRYPT_FAILED, "unchanged"),
    "directory-as-input": (
        "subdir", "existing", {}, RuntimeError, ENCRYPT_FAILED, "header-at-most"),
    "input-opens-but-cannot-be-read": (
        "/proc/self/mem", "existing", {}, RuntimeError, ENCRYPT_FAILED, "header-at-most"),
    "full-device-as-output": ("plain", "/dev/full", {}, RuntimeError, ENCRYPT_FAILED, None),
    "output-in-missing-directory": (
        "plain", "no/such/dir/out", {}, RuntimeError, ENCRYPT_FAILED, "absent"),
    "directory-as-output": ("plain", "subdir", {}, RuntimeError, ENCRYPT_FAILED, "unchanged"),
    "output-cannot-be-created": (
        "plain", "/proc/talvik-out", {}, RuntimeError, ENCRYPT_FAILED, "absent"),
    "output-is-input": ("plain", "plain", {}, RuntimeError, ENCRYPT_FAILED, "unchanged"),
    "output-is-symlink-to-input": (
        "plain", "plain-symlink", {}, RuntimeError, ENCRYPT_FAILED, "unchanged"),
    "output-is-hard-link-to-input": (
        "plain", "plain-hardlink", {}, RuntimeError, ENCRYPT_FAILED, "unchanged"),
    "cost-for-which-hashing-fails": (
        "plain", "existing", {"cost": 31}, RuntimeError, ENCRYPT_FAILED, "unchanged"),
    "verifier-too-long-to-record": (
        "plain", "existing", LONG_VERIFIER, RuntimeError, ENCRYPT_FAILED, "unchanged"),
}


# What a case needs of the system beyond a scratch directory.
CASE_NEEDS = {
    "input-opens-but-cannot-be-read": pytest.mark.needs_proc,
    "output-cannot-be-created": pytest.mark.needs_proc,
    "full-device-as-output": pytest.mark.needs_dev_full,
    "output-is-symlink-to-input": pytest.mark.needs_symlink,
}


def cases(table: dict) -> list:
    return [pytest.param(case, id=name, marks=CASE_NEEDS.get(name, ()))
            for name, case in table.items()]


def resolve(place, name: str) -> str:
    return name if os.path.isabs(name) else place(name)


def check_output(output: Snapshot, expectation) -> None:
    if expectation == "unchanged":
        assert output.unchanged()
    elif expectation == "absent":
        assert output.take() is None
    elif expectation == "header-at-most":
        assert empty_container_or(output)


@pytest.mark.parametrize("case", cases(ENCRYPT_CASES))
def test_encrypt_file_faults(place, case):
    source, target, kwargs, error, message, expectation = case
    source, target = resolve(place, source), resolve(place, target)
    input_before, output_before = Snapshot(place("plain")), Snapshot(target)
    kwargs = {"password": PASSWORD, "cost": COST, **kwargs}
    with pytest.raises(error, match=exactly(message)):
        _talvik.encrypt_file(source, target, **kwargs)
    assert input_before.unchanged()
    check_output(output_before, expectation)


def test_encrypt_bytes_refuses_a_verifier_too_long_to_record():
    with pytest.raises(RuntimeError, match=exactly("encrypt_bytes() failed (code -1)")):
        _talvik.encrypt_bytes(b"data", **LONG_VERIFIER)


def test_encrypt_file_from_a_directory_keeps_existing_output(place):
    """A directory is no plaintext: encrypt_file must fail before it truncates an existing output,
    as it does for every other input it cannot read."""
    output_before = Snapshot(place("existing"))
    with pytest.raises(RuntimeError, match=exactly(ENCRYPT_FAILED)):
        _talvik.encrypt_file(place("subdir"), place("existing"), PASSWORD, COST)
    assert output_before.unchanged()


# ---- decrypt_file --------------------------------------------------------------------------

DECRYPT_CASES = {
    "missing-input": ("nope", "existing", {}, RuntimeError, DECRYPT_FAILED),
    "directory-as-input": ("subdir", "existing", {}, RuntimeError, DECRYPT_FAILED),
    "input-opens-but-cannot-be-read": (
        "/proc/self/mem", "existing", {}, RuntimeError, DECRYPT_FAILED),
    "plaintext-as-input": ("plain", "existing", {}, RuntimeError, DECRYPT_FAILED),
    "wrong-password": (
        "container", "existing", {"password": "incorrect"}, ValueError, WRONG_PASSWORD),
    "full-device-as-output": ("container", "/dev/full", {}, RuntimeError, DECRYPT_FAILED),
    "output-in-missing-directory": (
        "container", "no/such/dir/out", {}, RuntimeError, DECRYPT_FAILED),
    "directory-as-output": ("container", "subdir", {}, RuntimeError, DECRYPT_FAILED),
    "output-cannot-be-created": (
        "container", "/proc/talvik-out", {}, RuntimeError, DECRYPT_FAILED),
    "output-is-input": ("container", "container", {}, RuntimeError, DECRYPT_FAILED),
    "output-is-symlink-to-input": (
        "container", "container-symlink", {}, RuntimeError, DECRYPT_FAILED),
    "output-is-hard-link-to-input": (
        "container", "container-hardlink", {}, RuntimeError, DECRYPT_FAILED),
}


@pytest.mark.parametrize("case", cases(DECRYPT_CASES))
def test_decrypt_file_faults(place, case):
    source, target, kwargs, error, message = case
    source, target = resolve(place, source), resolve(place, target)
    inputs_before = [Snapshot(place(n)) for n in ("plain", "container")]
    output_before = Snapshot(target)
    kwargs = {"password": PASSWORD, **kwargs}
    with pytest.raises(error, match=exactly(message)):
        _talvik.decrypt_file(source, target, **kwargs)
    assert all(s.unchanged() for s in inputs_before)
    if target.startswith(place("")):  # devices and pseudo-files have no content to keep
        assert output_before.unchanged()


CUTS = {"empty": 0, "inside-magic": 5, "after-magic": 8, "inside-salt-length": 9,
        "inside-salt": 20, "inside-cost": 27, "inside-verifier-length": 29, "inside-verifier": 40}


@pytest.mark.parametrize("cut", CUTS.values(), ids=CUTS.keys())
def test_decrypt_file_of_cut_header_keeps_existing_output(place, cut):
    write(place("cut"), read(place("container"))[:cut])
    output_before = Snapshot(place("existing"))
    with pytest.raises(RuntimeError, match=exactly(DECRYPT_FAILED)):
        _talvik.decrypt_file(place("cut"), place("existing"), PASSWORD)
    assert output_before.unchanged()


@pytest.mark.parametrize(
    "magic", [b"TALVIK02", b"talvik01", b"\0" * 8], ids=["02", "lower-case", "nul"]
)
def test_decrypt_file_of_other_magic_keeps_existing_output(place, magic):
    write(place("other"), magic + read(place("container"))[len(MAGIC) :])
    output_before = Snapshot(place("existing"))
    with pytest.raises(RuntimeError, match=exactly(DECRYPT_FAILED)):
        _talvik.decrypt_file(place("other"), place("existing"), PASSWORD)
    assert output_before.unchanged()


def test_decrypt_file_with_unhashable_stored_cost_keeps_existing_output(place):
    # A stored cost whose low five bits are all ones asks for 2^31 rounds: hashing refuses it.
    write(place("bad-cost"), with_cost(read(place("container")), 31))
    output_before = Snapshot(place("existing"))
    with pytest.raises(RuntimeError, match=exactly(DECRYPT_FAILED)):
        _talvik.decrypt_file(place("bad-cost"), place("existing"), PASSWORD)
    assert output_before.unchanged()


# ---- faults only an unprivileged process meets ---------------------------------------------


def run_unprivileged(fn, limits=()) -> str:
    """Runs fn() in a child process that is not root (root reads and writes through any file
    mode), under the given (resource, soft, hard) limits; returns "ok" or "<Error>: <message>"."""
    if not hasattr(os, "fork") or resource is None:
        pytest.skip("needs fork and resource limits: not POSIX")
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never returns into pytest
        outcome = "child failed to start"
        try:
            os.close(read_end)
            if os.geteuid() == 0:
                try:
                    os.setgroups([])
                    os.setgid(NOBODY)
                    os.setuid(NOBODY)
                except OSError as e:
                    outcome = f"{SKIP} cannot leave root here ({e})"
                    raise
            for which, soft, hard in limits:
                resource.setrlimit(which, (soft, hard))
            fn()
            outcome = "ok"
        except BaseException as e:  # noqa: BLE001 - everything must reach the parent
            if not outcome.startswith(SKIP):
                outcome = f"{type(e).__name__}: {e}"
        finally:
            os.write(write_end, outcome.encode())
            os._exit(0)
    os.close(write_end)
    chunks = []
    while chunk := os.read(read_end, 4096):
        chunks.append(chunk)
    os.close(read_end)
    os.waitpid(pid, 0)
    outcome = b"".join(chunks).decode()
    if outcome.startswith(SKIP):
        pytest.skip(outcome[len(SKIP) :])
    return outcome


def file_call(operation: str, place, target: str, **kwargs):
    """encrypt_file of the plaintext or decrypt_file of its container into target, as a thunk."""
    if operation == "encrypt":
        return lambda: _talvik.encrypt_file(place("plain"), target, PASSWORD, COST, **kwargs)
    return lambda: _talvik.decrypt_file(place("container"), target, PASSWORD, **kwargs)


def failed(operation: str) -> str:
    return "RuntimeError: " + (ENCRYPT_FAILED if operation == "encrypt" else DECRYPT_FAILED)


OPERATIONS = ["encrypt", "decrypt"]


@pytest.fixture
def unreadable(place):
    os.chmod(place("plain"), 0)
    os.chmod(place("container"), 0)
    yield place
    os.chmod(place("plain"), 0o644)
    os.chmod(place("container"), 0o644)


@pytest.mark.parametrize("operation", OPERATIONS)
def test_unreadable_input(unreadable, operation):
    place = unreadable
    inputs_before = [Snapshot(place(n)) for n in ("plain", "container")]
    assert run_unprivileged(file_call(operation, place, place("out"))) == failed(operation)
    assert Snapshot(place("out")).take() is None
    assert all(s.unchanged() for s in inputs_before)


@pytest.mark.parametrize("operation", OPERATIONS)
def test_output_in_read_only_directory(place, operation):
    os.chmod(place("subdir"), 0o555)
    target = os.path.join(place("subdir"), "out")
    inputs_before = [Snapshot(place(n)) for n in ("plain", "container")]
    assert run_unprivileged(file_call(operation, place, target)) == failed(operation)
    assert os.listdir(place("subdir")) == []
    assert all(s.unchanged() for s in inputs_before)


@pytest.mark.needs_posix("fork and file modes")
@pytest.mark.parametrize("operation", OPERATIONS)
def test_existing_output_without_write_permission(place, operation):
    os.chmod(place("existing"), 0o444)
    output_before = Snapshot(place("existing"))
    assert run_unprivileged(file_call(operation, place, place("existing"))) == failed(operation)
    assert output_before.unchanged()


@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="a single hardware thread: no worker to start")
@pytest.mark.skipif(sys.platform != "linux", reason="only Linux counts threads in RLIMIT_NPROC")
@pytest.mark.needs_posix("fork and resource limits")
@pytest.mark.parametrize("operation", OPERATIONS)
def test_worker_thread_that_cannot_start(place, operation):
    """With no room for another thread, the failure to start a worker arrives as RuntimeError,
    not as a result code. Between regular files a payload this small is not worth a second
    thread; into a device, a second thread reads ahead whatever its size."""
    no_more_processes = [(resource.RLIMIT_NPROC, 1, 1)]
    inputs_before = [Snapshot(place(n)) for n in ("plain", "container")]
    call = file_call(operation, place, os.devnull, threads=4, io_buf_mb=1)
    outcome = run_unprivileged(call, no_more_processes)
    assert outcome.startswith("RuntimeError: ") and "failed (code" not in outcome
    assert all(s.unchanged() for s in inputs_before)
    assert run_unprivileged(file_call(operation, place, place("out"), threads=4, io_buf_mb=1),
                            no_more_processes) == "ok"


MiB = 1024 * 1024
BLOCK = 1024
FILE_SIZE_LIMIT = MiB + MiB // 2
# Inside the second worker's run of the first 1 MiB chunk, when two workers share it.
SECOND_WORKER_LIMIT = MiB // 2 + MiB // 4 + 512


def plaintext_and_container(place) -> bytes:
    """A 2 MiB plaintext and its container in place of the small ones."""
    plain = bytes(range(251)) * (2 * MiB // 251)
    write(place("plain"), plain)
    _talvik.encrypt_file(place("plain"), place("container"), PASSWORD, COST)
    return plain


def assert_right_prefix(operation: str, written: bytes, plain: bytes) -> None:
    """What reached the output is right as far as it goes, with no hole: a prefix of the
    container, or of the plaintext."""
    if operation == "encrypt":
        # A cut block no longer decrypts (its bits rotate over the whole block); all before it do.
        whole_blocks = (len(written) - header_length(written)) // BLOCK * BLOCK
        assert _talvik.decrypt_bytes(written, PASSWORD)[:whole_blocks] == plain[:whole_blocks]
    else:
        assert written == plain[: len(written)]


def limited_call(operation: str, place, limit: int, **kwargs) -> str:
    """The operation into place("out") in a process that may not grow a file past `limit`."""

    def call():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a failed write, not a killed process
        file_call(operation, place, place("out"), io_buf_mb=1, **kwargs)()

    return run_unprivileged(call, [(resource.RLIMIT_FSIZE, limit, limit)])


@pytest.mark.needs_posix("fork and resource limits")
@pytest.mark.parametrize("operation", OPERATIONS)
def test_output_size_limit_reached_mid_stream(place, operation):
    """A write that fails after the first 1 MiB chunk (the process may not grow a file past
    1.5 MiB) gives the documented error, and the output holds every byte up to the limit."""
    plain = plaintext_and_container(place)
    inputs_before = [Snapshot(place(n)) for n in ("plain", "container")]
    assert limited_call(operation, place, FILE_SIZE_LIMIT) == failed(operation)
    assert all(s.unchanged() for s in inputs_before)
    written = read(place("out"))
    assert len(written) == FILE_SIZE_LIMIT
    assert_right_prefix(operation, written, plain)


@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="a single hardware thread: one worker")
@pytest.mark.needs_posix("fork and resource limits")
@pytest.mark.parametrize("operation", OPERATIONS)
def test_output_size_limit_reached_by_one_of_two_workers(place, operation):
    """The second worker fails while the first goes on below the limit, and may be stopped part
    way through its run: the output must not keep the second worker's bytes beyond a gap."""
    plain = plaintext_and_container(place)
    inputs_before = [Snapshot(place(n)) for n in ("plain", "container")]
    assert limited_call(operation, place, SECOND_WORKER_LIMIT, threads=2) == failed(operation)
    assert all(s.unchanged() for s in inputs_before)
    written = read(place("out"))
    assert len(written) <= SECOND_WORKER_LIMIT
    assert_right_prefix(operation, written, plain)


# Far beyond what a job held on its output can have read ahead (the pipe, the job's own pieces),
# and in the middle of a block.
CUT_INPUT_AT = 32 * MiB + 100


def read_exactly(stream, n: int) -> bytes:
    data = b""
    while len(data) < n:
        more = stream.read(n - len(data))
        assert more, "the output ended early"
        data += more
    return data


def read_header(stream) -> bytes:
    """A container's header, read exactly as it arrives."""
    header = read_exactly(stream, SALT_LENGTH_AT + 2)
    (salt_len,) = struct.unpack_from("<H", header, SALT_LENGTH_AT)
    header += read_exactly(stream, salt_len + 4)
    (verifier_len,) = struct.unpack_from("<H", header, len(header) - 2)
    return header + read_exactly(stream, verifier_len)


@pytest.mark.needs_fifo
@pytest.mark.parametrize("threads", [1, 2], ids=["one-thread", "reader-thread"])
@pytest.mark.parametrize("operation", OPERATIONS)
def test_input_cut_while_it_is_read(place, operation, threads):
    """An input that shrinks while it is read (another process rewrites it) must fail: the
    shorter output would pass for the whole file. The output is a named pipe that the test reads,
    so the job is held on it: once the payload's first byte has arrived, the job has taken the
    input's size, and it cannot have read anywhere near the cut, which the test makes then.
    What reached the output is right, and in whole blocks: the cut block's remains are no short
    last block."""
    plain = os.urandom(MiB) * 64
    write(place("plain"), plain)
    _talvik.encrypt_file(place("plain"), place("container"), PASSWORD, COST)
    source = place("plain" if operation == "encrypt" else "container")
    whole_input = read(source)
    os.mkfifo(place("out"))
    outcome = {}

    def run():
        try:
            file_call(operation, place, place("out"), threads=threads)()
            outcome["error"] = None
        except RuntimeError as e:
            outcome["error"] = str(e)

    job = threading.Thread(target=run)
    job.start()
    with open(place("out"), "rb") as pipe:
        header = read_header(pipe) if operation == "encrypt" else b""
        first = read_exactly(pipe, 1)  # the payload has begun: its size was taken before
        os.truncate(source, CUT_INPUT_AT)
        written = header + first + pipe.read()
    job.join()
    assert outcome["error"] == (ENCRYPT_FAILED if operation == "encrypt" else DECRYPT_FAILED)
    assert (len(written) - len(header)) % BLOCK == 0
    assert len(written) - len(header) <= CUT_INPUT_AT
    assert_right_prefix(operation, written, plain)


# ---- the random source failing ---------------------------------------------------------------

# Stands in for the C library's getentropy in a child process: the system has no randomness to give.
FAILING_GETENTROPY = """
#include <errno.h>
#include <stddef.h>
int getentropy(void *buffer, size_t length) { (void)buffer; (void)length; errno = EIO; return -1; }
"""

WITHOUT_RANDOMNESS = """
import os, sys, talvik
plain, container, out, password = sys.argv[1:]
outcomes = []
for name, call in [
    ("hash_password", lambda: talvik.hash_password("pw", 0)),
    ("encrypt_bytes", lambda: talvik.encrypt_bytes(b"data", "pw", 0)),
    ("encrypt_file", lambda: talvik.encrypt_file(plain, out, "pw", 0)),
]:
    try:
        call()
        outcomes.append(f"{name}: no error")
    except Exception as e:
        outcomes.append(f"{name}: {type(e).__name__}: {e}")
talvik.decrypt_file(container, out + "-decrypted", password)  # needs no randomness
outcomes.append(f"output created: {os.path.exists(out)}")
for outcome in outcomes:
    print(outcome)
"""


@pytest.mark.skipif(sys.platform == "darwin" or os.name == "nt",
                    reason="the loader here does not honour LD_PRELOAD")
def test_no_salt_without_randomness(place, tmp_path):
    """A salt made without random bytes would be predictable: every operation that needs a fresh
    one fails instead, and nothing is written."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the failing random source with")
    (tmp_path / "getentropy.c").write_text(FAILING_GETENTROPY)
    shim = tmp_path / "getentropy.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", shim, tmp_path / "getentropy.c"], check=True)
    result = subprocess.run(
        [sys.executable, "-c", WITHOUT_RANDOMNESS, place("plain"), place("container"), place("new"),
         PASSWORD],
        env={**os.environ, "LD_PRELOAD": str(shim)},
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "hash_password: RuntimeError: random source unavailable",
        "encrypt_bytes: RuntimeError: random source unavailable",
        "encrypt_file: RuntimeError: random source unavailable",
        "output created: False",
    ]

"""Long calls of the package can be stopped and followed: Ctrl-C and signal handlers run during
them in the main thread, a `cancel` object set from another thread stops them with Cancelled, and
`progress` sees the payload go by. Calls that are not stopped give what they always gave."""

import os
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc

import pytest

import _talvik
import talvik

MiB = 1 << 20
LONG_COST = 26  # minutes of hashing: only a stop ends it


# ---- signals in the main thread --------------------------------------------------------------

# The call runs in the main thread of a fresh interpreter; a timer thread sends the signal 0.5 s in.
# The call lasts minutes, or waits for a writer that never comes: KeyboardInterrupt, or the SIGTERM
# handler's sys.exit(3), can only have come during it.
SIGNALLED = """
    import os, signal, sys, threading
    import talvik
    call, signame = sys.argv[1:3]
    calls = {
        "hash_password": lambda: talvik.hash_password("pw", %(cost)d),
        "encrypt_bytes": lambda: talvik.encrypt_bytes(bytes(64 << 20), "pw", %(cost)d),
        # A named pipe that no one writes: the call waits for its writer.
        "encrypt_file": lambda: talvik.encrypt_file(sys.argv[3], sys.argv[4], "pw", 0),
    }

    def exit_gracefully(signum, frame):
        print("handled")
        sys.exit(3)

    signal.signal(signal.SIGTERM, exit_gracefully)
    threading.Timer(0.5, os.kill, (os.getpid(), getattr(signal, signame))).start()
    try:
        calls[call]()
    except KeyboardInterrupt:
        print("interrupted")
        sys.exit(2)
    sys.exit("the call ran to its end")
""" % {"cost": LONG_COST}


@pytest.mark.parametrize("signame, status", [
    pytest.param("SIGINT", (2, "interrupted"), marks=pytest.mark.needs_signal("SIGINT")),
    pytest.param("SIGTERM", (3, "handled"), marks=pytest.mark.needs_signal("SIGTERM")),
], ids=["sigint-keyboardinterrupt", "sigterm-handler-exits"])
@pytest.mark.parametrize("call", [
    "hash_password", "encrypt_bytes", pytest.param("encrypt_file", marks=pytest.mark.needs_fifo),
])
def test_signal_during_a_long_call_is_handled_during_it(tmp_path, call, signame, status):
    fifo = tmp_path / "fifo"
    if call == "encrypt_file":
        os.mkfifo(fifo)
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(SIGNALLED), call, signame, fifo, tmp_path / "out"],
        capture_output=True, text=True, timeout=60,
    )
    assert (result.returncode, result.stdout.strip()) == status, result.stderr
    assert sorted(os.listdir(tmp_path)) == (["fifo"] if call == "encrypt_file" else [])


# ---- cancel -----------------------------------------------------------------------------------

BIG = 1 << 30


@pytest.fixture(scope="module")
def zeros_1gib():
    return bytes(BIG)


class SeenEvent(threading.Event):
    """An Event that remembers whether is_set() ever answered True: the cancel was seen."""

    seen = False

    def is_set(self) -> bool:
        answer = super().is_set()
        self.seen = self.seen or answer
        return answer


def assert_cancelled(call, set_after: float = 0.2) -> None:
    """call(cancel) must end in Cancelled once a timer thread sets `cancel`, having seen it set.
    Every call given here lasts minutes or waits for ever unless it is cancelled."""
    cancel = SeenEvent()
    timer = threading.Timer(set_after, cancel.set)
    timer.start()
    try:
        with pytest.raises(talvik.Cancelled):
            call(cancel)
    finally:
        timer.cancel()
    assert cancel.seen


def test_cancel_stops_a_long_hash():
    assert_cancelled(lambda c: talvik.hash_password("pw", LONG_COST, cancel=c))


def test_cancel_stops_encrypting_a_gibibyte_and_keeps_nothing(zeros_1gib):
    # Another thread sets the cancel object at the first report, before the payload is done, and
    # the report waits for it: the call is under way, with most of the gibibyte still to go.
    cancel = SeenEvent()

    def progress(done, total):
        if done < total and not cancel.is_set():
            setter = threading.Thread(target=cancel.set)
            setter.start()
            setter.join()

    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        with pytest.raises(talvik.Cancelled):
            talvik.encrypt_bytes(zeros_1gib, "pw", 0, cancel=cancel, progress=progress)
        after, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert cancel.seen
    # The bytes object made for the container is gone with the call.
    assert peak - before > BIG
    assert after - before < MiB


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
@pytest.mark.parametrize("end", ["input", "output"])
def test_cancel_stops_a_file_call_waiting_for_its_peer_and_leaves_nothing(tmp_path, end):
    fifo, plain = tmp_path / "fifo", tmp_path / "plain"
    os.mkfifo(fifo)
    plain.write_bytes(b"plain")
    source, target = (fifo, tmp_path / "out") if end == "input" else (plain, fifo)
    assert_cancelled(lambda c: talvik.encrypt_file(source, target, "pw", LONG_COST, cancel=c))
    assert sorted(os.listdir(tmp_path)) == ["fifo", "plain"]


@pytest.mark.needs_posix("writes into a pipe that wait outside the system call")
def test_cancel_stops_a_file_call_whose_reader_stalls(tmp_path):
    plain = tmp_path / "plain"
    plain.write_bytes(bytes(4 * MiB))  # more than any pipe holds
    read_end, write_end = os.pipe()
    try:
        assert_cancelled(lambda c: talvik.encrypt_file(plain, write_end, "pw", 0, cancel=c))
    finally:
        os.close(read_end)
        os.close(write_end)


def test_cancel_stops_a_file_call_deriving_its_key(tmp_path):
    (tmp_path / "plain").write_bytes(b"plain")
    (tmp_path / "out").write_bytes(b"kept")
    assert_cancelled(lambda c: talvik.encrypt_file(tmp_path / "plain", tmp_path / "out", "pw",
                                                   LONG_COST, cancel=c))
    assert sorted(os.listdir(tmp_path)) == ["out", "plain"]
    assert (tmp_path / "out").read_bytes() == b"kept"


@pytest.mark.parametrize("call", [
    lambda c: talvik.hash_password("pw", 4, cancel=c),
    lambda c: talvik.verify_password("pw", "$s$/$x", 4, cancel=c),
    lambda c: talvik.encrypt_bytes(b"data", "pw", 0, cancel=c),
    lambda c: talvik.decrypt_bytes(talvik.encrypt_bytes(b"data", "pw", 0), "pw", cancel=c),
    lambda c: talvik.encrypt_file(__file__, os.devnull, "pw", 0, cancel=c),
], ids=["hash", "verify", "encrypt-bytes", "decrypt-bytes", "encrypt-file"])
def test_cancel_set_beforehand_stops_even_a_short_call(call):
    cancel = threading.Event()
    cancel.set()
    with pytest.raises(talvik.Cancelled):
        call(cancel)


def test_cancel_stops_only_its_own_thread():
    # Three threads hash for minutes until their own cancel objects are set, one after another;
    # a fourth, whose object stays clear, hashes to the end alongside them.
    known = _talvik.hash_password("pw", 16, "salt")
    flags = [SeenEvent() for _ in range(4)]
    outcomes: dict[int, object] = {}

    def work(i):
        cost, salt = (16, "salt") if i == 3 else (LONG_COST, None)
        try:
            outcomes[i] = talvik.hash_password("pw", cost, salt, cancel=flags[i])
        except talvik.Cancelled:
            outcomes[i] = "cancelled"

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for i in range(3):
        flags[i].set()
        threads[i].join()
        assert (outcomes[i], flags[i].seen) == ("cancelled", True), i
        assert all(t.is_alive() for t in threads[i + 1:3]), i  # the others hash on
    threads[3].join()
    assert outcomes[3] == known


# ---- progress ---------------------------------------------------------------------------------

def test_progress_follows_encrypt_bytes_to_its_total():
    data = bytes(64 * MiB)
    seen = []
    start = time.monotonic()
    sealed = talvik.encrypt_bytes(data, "pw", 14, progress=lambda d, t: seen.append((d, t)))
    took = time.monotonic() - start
    assert talvik.decrypt_bytes(sealed, "pw") == data
    assert seen[-1] == (len(data), len(data))
    done = [d for d, _ in seen]
    assert done == sorted(done) and {t for _, t in seen} == {len(data)}
    assert len(seen) <= took * 10 + 2  # about 10 a second at the most


def test_progress_follows_encrypt_file_to_its_total(tmp_path):
    (tmp_path / "plain").write_bytes(os.urandom(64 * MiB))
    seen = []
    talvik.encrypt_file(tmp_path / "plain", tmp_path / "sealed", "pw", 0, threads=2,
                        io_buf_mb=1, progress=lambda d, t: seen.append((d, t)))
    done = [d for d, _ in seen]
    assert done == sorted(done) and seen[-1] == (64 * MiB, 64 * MiB)
    talvik.decrypt_file(tmp_path / "sealed", tmp_path / "opened", "pw")
    assert (tmp_path / "opened").read_bytes() == (tmp_path / "plain").read_bytes()


def test_exception_from_progress_stops_a_file_call(tmp_path):
    (tmp_path / "plain").write_bytes(bytes(256 * MiB))

    def fail(done, total):
        if done:
            raise LookupError("stop here")

    with pytest.raises(LookupError, match="stop here"):
        talvik.encrypt_file(tmp_path / "plain", tmp_path / "sealed", "pw", 0, progress=fail)
    assert sorted(os.listdir(tmp_path)) == ["plain"]


def test_progress_reports_decrypt_bytes_payload():
    sealed = talvik.encrypt_bytes(b"x" * 5000, "pw", 0)
    seen = []
    assert talvik.decrypt_bytes(sealed, "pw", progress=lambda d, t: seen.append((d, t))) == (
        b"x" * 5000)
    assert seen == [(5000, 5000)]  # over before a report was due: the final one alone


class Refused(Exception):
    pass


def test_exception_from_progress_stops_the_call_and_propagates():
    def refuse(done, total):
        raise Refused(done, total)

    # The first report comes during a key derivation of minutes, which then stops.
    with pytest.raises(Refused) as info:
        talvik.encrypt_bytes(bytes(MiB), "pw", LONG_COST, progress=refuse)
    assert info.value.args == (0, MiB)


# ---- arguments --------------------------------------------------------------------------------

# Functions, with arguments that pass every other check, and whether they take progress.
WATCHING_ARGUMENTS = [
    ("hash_password", ("pw",), True),
    ("verify_password", ("pw", "$s$/$x"), False),
    ("encrypt_bytes", (b"data", "pw"), True),
    ("decrypt_bytes", (b"data", "pw"), True),
    ("encrypt_file", ("in", "out", "pw"), True),
    ("decrypt_file", ("in", "out", "pw"), True),
]


@pytest.mark.parametrize("name, args", [c[:2] for c in WATCHING_ARGUMENTS],
                         ids=[c[0] for c in WATCHING_ARGUMENTS])
def test_cancel_without_is_set_is_a_type_error(name, args):
    with pytest.raises(TypeError, match=(
            rf"^{name}\(\) argument 'cancel' must be None or an object with is_set\(\), not bool$")):
        getattr(talvik, name)(*args, cancel=True)


@pytest.mark.parametrize("name, args", [c[:2] for c in WATCHING_ARGUMENTS if c[2]],
                         ids=[c[0] for c in WATCHING_ARGUMENTS if c[2]])
def test_progress_not_callable_is_a_type_error(name, args):
    with pytest.raises(TypeError, match=(
            rf"^{name}\(\) argument 'progress' must be None or callable, not int$")):
        getattr(talvik, name)(*args, progress=1)


def test_cancelled_is_public():
    assert talvik.Cancelled.__module__ == "talvik" and "Cancelled" in talvik.__all__
    assert issubclass(talvik.Cancelled, Exception)
    assert not issubclass(talvik.Cancelled, (ValueError, OSError, RuntimeError))

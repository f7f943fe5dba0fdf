"""talvik._unlocked beside _talvik: the same functions, sharing their calls into the core, except
that each of them releases the interpreter lock for its core call and raises the package's
exceptions for the core's outcomes. Every argument kind must come out the same through both, and
every error the same or as the class for its outcome; the lock must be released where each module
says; and a thread that is inside a call when the interpreter finalizes must not bring the process
down."""

import errno
import faulthandler
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _talvik
import talvik
from talvik import _unlocked

MODULES = [_talvik, _unlocked]
BOTH = pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
FUNCTIONS = ["hash_password", "extract_salt", "encrypt_bytes", "decrypt_bytes", "encrypt_file",
             "decrypt_file"]
SALT = "d&%D<(xdZS?6-sjV"
STAGED_RESULT_MAX = 64 * 1024  # results up to this size are staged while the lock is released


def payload(n: int) -> bytes:
    return bytes((i * 167 + i // 256) % 256 for i in range(n))


CONTAINER = _talvik.encrypt_bytes(payload(3000), "open sesame", 1)


class Index:
    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


def call(name, *args, **kwargs):
    return name, args, kwargs


# (id, what the call gives: its result's type or the exception's type, the call). Every call is
# deterministic: the random salts of encrypt_bytes and of hash_password without a salt are
# compared by round trips below.
CASES = [
    # hash_password: every text kind, empty and odd salts, NUL truncation, the integer kinds
    ("hash-str", str, call("hash_password", "pässwörd", 3, SALT)),
    ("hash-bytes", str, call("hash_password", b"pw", 3, b"salt")),
    ("hash-bytearray", str, call("hash_password", bytearray(b"pw"), 3, bytearray(b"salt"))),
    ("hash-keywords", str, call("hash_password", salt="s", cost=2, password="pw")),
    ("hash-empty-salt", str, call("hash_password", "pw", 3, "")),
    ("hash-nul-in-password", str, call("hash_password", "pw\0ignored", 3, "salt")),
    ("hash-nul-in-salt", str, call("hash_password", "pw", 3, b"sa\0lt")),
    ("hash-cost-bool", str, call("hash_password", "pw", True, "salt")),
    ("hash-cost-index", str, call("hash_password", "pw", Index(2), "salt")),
    ("hash-long-salt", str, call("hash_password", "pw", 1, "s" * 1000)),
    ("hash-salt-not-utf8", UnicodeDecodeError, call("hash_password", "pw", 2, b"\xff\xfe")),
    ("hash-salt-int", RuntimeError, call("hash_password", "pw", 2, 123)),
    ("hash-salt-list", RuntimeError, call("hash_password", "pw", 2, [1])),
    ("hash-salt-surrogate", RuntimeError, call("hash_password", "pw", 2, "\ud800")),
    ("hash-cost-31", RuntimeError, call("hash_password", "pw", 31, "salt")),
    ("hash-cost-minus-1", RuntimeError, call("hash_password", "pw", -1, "salt")),
    ("hash-cost-float", TypeError, call("hash_password", "pw", 10.0)),
    ("hash-cost-str", TypeError, call("hash_password", "pw", "10")),
    ("hash-cost-too-big", TypeError, call("hash_password", "pw", 2**31)),
    ("hash-password-none", TypeError, call("hash_password", None)),
    ("hash-password-surrogate", TypeError, call("hash_password", "\ud800")),
    ("hash-missing", TypeError, call("hash_password")),
    ("hash-unknown-keyword", TypeError, call("hash_password", "pw", rounds=3)),
    ("hash-extra", TypeError, call("hash_password", "pw", 3, "salt", "more")),
    # extract_salt
    ("extract-str", str, call("extract_salt", "$abc$/$x")),
    ("extract-bytes", str, call("extract_salt", b"$abc$/$x")),
    ("extract-bytearray", str, call("extract_salt", hash=bytearray(b"$abc$/$x"))),
    ("extract-255", str, call("extract_salt", "$" + "s" * 255 + "$")),
    ("extract-256", ValueError, call("extract_salt", "$" + "s" * 256 + "$")),
    ("extract-malformed", ValueError, call("extract_salt", "abc$def$")),
    ("extract-nul", ValueError, call("extract_salt", "$ab\0c$/$x")),
    ("extract-not-utf8", UnicodeDecodeError, call("extract_salt", b"$\xff$/$x")),
    ("extract-int", TypeError, call("extract_salt", 123)),
    # encrypt_bytes: its failures (its results carry a fresh salt)
    ("encrypt-bytearray", TypeError, call("encrypt_bytes", bytearray(b"data"), "pw", 0)),
    ("encrypt-str", TypeError, call("encrypt_bytes", "data", "pw", 0)),
    ("encrypt-memoryview", TypeError, call("encrypt_bytes", memoryview(b"data"), "pw", 0)),
    ("encrypt-password-none", TypeError, call("encrypt_bytes", b"data", None)),
    ("encrypt-cost-float", TypeError, call("encrypt_bytes", b"data", "pw", 1.0)),
    ("encrypt-cost-31", RuntimeError, call("encrypt_bytes", b"data", "pw", 31)),
    ("encrypt-verifier-too-long", RuntimeError, call("encrypt_bytes", b"data", "p" * 40000, 0)),
    # decrypt_bytes
    ("decrypt-str-password", bytes, call("decrypt_bytes", CONTAINER, "open sesame")),
    ("decrypt-bytes-password", bytes, call("decrypt_bytes", CONTAINER, b"open sesame")),
    ("decrypt-bytearray-password", bytes,
     call("decrypt_bytes", CONTAINER, bytearray(b"open sesame"))),
    ("decrypt-nul-in-password", bytes, call("decrypt_bytes", CONTAINER, "open sesame\0xyz")),
    ("decrypt-keywords", bytes, call("decrypt_bytes", password="open sesame", data=CONTAINER)),
    ("decrypt-header-only", bytes, call("decrypt_bytes", CONTAINER[:-3000], "open sesame")),
    ("decrypt-wrong-password", ValueError, call("decrypt_bytes", CONTAINER, "open sesame!")),
    ("decrypt-cut-header", RuntimeError, call("decrypt_bytes", CONTAINER[:40], "open sesame")),
    ("decrypt-empty", RuntimeError, call("decrypt_bytes", b"", "open sesame")),
    ("decrypt-other-magic", RuntimeError, call("decrypt_bytes", b"TALVIK02" + CONTAINER[8:], "x")),
    ("decrypt-bytearray", TypeError, call("decrypt_bytes", bytearray(CONTAINER), "open sesame")),
    ("decrypt-missing-password", TypeError, call("decrypt_bytes", CONTAINER)),
    # the file functions' argument matching (their runs are below)
    ("encrypt-file-path-object", TypeError, call("encrypt_file", pathlib.Path("in"), "out", "pw")),
    ("encrypt-file-threads-float", TypeError, call("encrypt_file", "in", "out", "pw", 1, 1.0)),
    ("decrypt-file-cost", TypeError, call("decrypt_file", "in", "out", "pw", cost=1)),
    ("decrypt-file-none", TypeError, call("decrypt_file", None, "out", "pw")),
]


# Where _unlocked raises the package's class for the core's outcome instead of _talvik's fixed
# error: the case's id, and the class and message it raises.
UNUSABLE_COST = (ValueError, "the cost names no rounds (cost mod 32 is 31)")
NOT_A_CONTAINER = (talvik.MalformedContainer, "not a TALVIK01 container")
MALFORMED_HASH = (talvik.MalformedHash, "Malformed hash string -- cannot extract salt")
OUTCOME_CLASSES = {
    "hash-cost-31": UNUSABLE_COST,
    "hash-cost-minus-1": UNUSABLE_COST,
    "extract-256": MALFORMED_HASH,
    "extract-malformed": MALFORMED_HASH,
    "extract-nul": MALFORMED_HASH,
    "encrypt-cost-31": UNUSABLE_COST,
    "encrypt-verifier-too-long": (talvik.UnrecordableVerifier, talvik.UnrecordableVerifier.MESSAGE),
    "decrypt-wrong-password": (talvik.WrongPassword, "Wrong password"),
    "decrypt-cut-header": NOT_A_CONTAINER,
    "decrypt-empty": NOT_A_CONTAINER,
    "decrypt-other-magic": NOT_A_CONTAINER,
}


def outcome(module, name, args, kwargs):
    """What a call gives: ("result", value), or the exception's type and text."""
    try:
        return "result", getattr(module, name)(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - compared whole
        return type(exc), str(exc)


@pytest.mark.parametrize(("case", "expected", "the_call"), CASES, ids=[c[0] for c in CASES])
def test_same_result_or_error(case, expected, the_call):
    locked, unlocked = (outcome(m, *the_call) for m in MODULES)
    if unlocked[0] is TypeError:  # its text lists the signature, which has poll in _unlocked
        unlocked = TypeError, unlocked[1].replace(", *, poll: object = None", "")
    kind, value = locked
    assert (type(value) if kind == "result" else kind) is expected, locked
    if case in OUTCOME_CLASSES:
        assert unlocked == OUTCOME_CLASSES[case]
    else:
        assert unlocked == locked


WATCHED = ["hash_password", "encrypt_bytes", "decrypt_bytes"]


def test_same_functions_docstrings_and_attributes():
    assert _unlocked.__name__ == "talvik._unlocked"
    assert _unlocked.__doc__ == _talvik.__doc__
    assert _unlocked.__version__ == _talvik.__version__
    public = [n for n in vars(_talvik) if not n.startswith("__")]
    assert public == FUNCTIONS
    assert [n for n in vars(_unlocked) if not n.startswith("__")] == public + [
        "encrypt_job", "decrypt_job", "read_some", "CipherStream", "encrypt_stream",
        "decrypt_stream", "MAX_HEADER_SIZE", "HEADER_WHOLE", "HEADER_NOT_A_HEADER",
        "HEADER_CUT_SHORT", "HEADER_UNUSABLE_COST", "container_header", "header_size_so_far",
        "key_derivation_work_log2", "exceeds_work_limit", "MAGIC", "BLOCK_SIZE", "SALT_LENGTH",
        "MAX_SALT_LENGTH", "MAX_VERIFIER_LENGTH", "DEFAULT_COST", "DEFAULT_CHUNK_MIB",
        "cost_is_usable"]
    for name in public:
        signature, _, body = getattr(_talvik, name).__doc__.partition("\n")
        if name in WATCHED:  # the same with a keyword-only poll
            signature = signature.replace(") ->", ", *, poll: object = None) ->")
        assert getattr(_unlocked, name).__doc__ == f"{signature}\n{body}"


@pytest.mark.parametrize(
    "size",
    [0, 1, STAGED_RESULT_MAX - 200, STAGED_RESULT_MAX, STAGED_RESULT_MAX + 1, 3 * 1024 * 1024 + 5],
    ids=lambda n: f"len{n}",
)
def test_containers_cross_between_modules(size):
    # Results up to STAGED_RESULT_MAX are staged and copied, larger ones are made with the lock
    # taken back for a moment: the sizes reach both ways for the container and for the plaintext.
    data = payload(size)
    for sealer in MODULES:
        container = sealer.encrypt_bytes(data, "pw", 0)
        for opener in MODULES:
            assert opener.decrypt_bytes(container, "pw") == data
            with pytest.raises(ValueError, match="^Wrong password$"):
                opener.decrypt_bytes(container, "pw2")


@BOTH
def test_fresh_salts_verify_through_the_other_module(module):
    other = _talvik if module is _unlocked else _unlocked
    first, second = module.hash_password("bluebird", 4), module.hash_password("bluebird", 4, None)
    assert first != second
    for h in (first, second):
        salt = other.extract_salt(h)
        assert len(salt) == 16 and salt[0].isalpha()
        assert other.hash_password("bluebird", 4, salt) == h


def test_file_functions_alike(tmp_path):
    plain = tmp_path / "plain"
    plain.write_bytes(payload(300_000))
    # (function, arguments with the paths' {} standing for the module, what the call gives in
    # _talvik and in _unlocked, what the output then holds); one after another, each module on
    # its own files.
    cases = [
        ("encrypt_file", ("plain", "sealed-{}", "pw", 1, 2, 1), (None, None), None),
        ("decrypt_file", ("sealed-{}", "back-{}", b"pw\0x", 0, 1), (None, None),
         plain.read_bytes()),
        ("decrypt_file", ("sealed-{}", "wrong-{}", "pw!"), (ValueError, talvik.WrongPassword),
         None),
        ("encrypt_file", ("missing", "never-{}", "pw"), (RuntimeError, FileNotFoundError), None),
        ("decrypt_file", ("plain", "never-{}", "pw"), (RuntimeError, talvik.MalformedContainer),
         None),
    ]
    for name, args, expected, content in cases:
        outcomes = []
        for module in MODULES:
            paths = [str(tmp_path / a.format(module.__name__)) for a in args[:2]]
            outcomes.append(outcome(module, name, (*paths, *args[2:]), {}))
            if content is not None:
                assert pathlib.Path(paths[1]).read_bytes() == content
        kinds = tuple(type(value) if kind == "result" else kind for kind, value in outcomes)
        assert kinds == tuple(type(None) if e is None else e for e in expected), (name, outcomes)
        if expected[0] is ValueError:
            assert outcomes[0][1] == outcomes[1][1] == "Wrong password"


@BOTH
def test_known_answers(module, known_answers):
    for v in known_answers["hash"]:
        password, salt = bytes.fromhex(v["password_hex"]), bytes.fromhex(v["salt_hex"])
        assert module.hash_password(password, v["cost"], salt) == v["hash"]
    for v in known_answers["container"]:
        container, password = bytes.fromhex(v["container_hex"]), bytes.fromhex(v["password_hex"])
        assert module.decrypt_bytes(container, password) == bytes.fromhex(v["plaintext_hex"])


def run_python(code: str, *args: str, timeout: float = 60) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args],
                          capture_output=True, text=True, timeout=timeout)


@pytest.mark.needs_proc  # and an address space limit that holds
def test_bytes_object_that_cannot_be_made():
    # With the address space capped, the 32 MiB result cannot be allocated, whereas everything
    # before it fits.
    code = """
        import resource, sys
        import _talvik
        from talvik import _unlocked
        data = bytes(32 << 20)
        container = _talvik.encrypt_bytes(data, "pw", 0)
        with open("/proc/self/statm") as f:
            size = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (size + (16 << 20), resource.RLIM_INFINITY))
        for module in (_talvik, _unlocked):
            for call in (lambda: module.encrypt_bytes(data, "pw", 0),
                         lambda: module.decrypt_bytes(container, "pw")):
                try:
                    call()
                    print("no error")
                except Exception as e:
                    print(type(e).__name__, e)
    """
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["RuntimeError Could not allocate bytes object!"] * 2 + [
        "MemoryError "] * 2


# ---- the interpreter lock ---------------------------------------------------------------------

# Whether another thread ran during a call is told by what it did, never by how long anything took:
# the lock's switch interval is made so long that a thread holding the lock keeps it until it
# blocks or lets it go, so any tick of another thread must have come while a call released it.
LONG_COST = 18  # calls of about a tenth of a second here: long enough for a thread to tick
ENDLESS_COST = 26  # minutes of hashing: only a stop ends these calls
GIL_ENABLED = getattr(sys, "_is_gil_enabled", lambda: True)()


@pytest.fixture
def lock_kept_until_let_go():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(100)
    try:
        yield
    finally:
        sys.setswitchinterval(interval)


class Ticker:
    """A thread that counts its ticks, letting go of the lock between them."""

    def __init__(self) -> None:
        self.ticks = 0
        self._started, self._done = threading.Event(), threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self) -> None:
        while not self._done.is_set():
            self.ticks += 1
            self._started.set()
            time.sleep(0.0005)

    def __enter__(self) -> "Ticker":
        self._thread.start()
        self._started.wait()
        return self

    def __exit__(self, *exc_info) -> None:
        self._done.set()
        self._thread.join()


@pytest.fixture(scope="module")
def long_calls():
    """Calls of _talvik that keep the lock, by function name."""
    container = _talvik.encrypt_bytes(b"x" * 1000, "pw", LONG_COST)
    return {
        "hash_password": lambda: _talvik.hash_password("pw", LONG_COST, "salt"),
        "encrypt_bytes": lambda: _talvik.encrypt_bytes(b"x" * 1000, "pw", LONG_COST),
        "decrypt_bytes": lambda: _talvik.decrypt_bytes(container, "pw"),
    }


@pytest.mark.skipif(not GIL_ENABLED, reason="no interpreter lock to keep")
@pytest.mark.parametrize("name", WATCHED)
def test_other_threads_wait_while_a_call_keeps_the_lock(lock_kept_until_let_go, long_calls, name):
    with Ticker() as ticker:
        before = ticker.ticks
        long_calls[name]()
        assert ticker.ticks == before


def with_cost(container: bytes, cost: int) -> bytes:
    """The container with another cost recorded: its key then takes that long to derive."""
    salt_length = int.from_bytes(container[8:10], "little")
    at = 10 + salt_length
    return container[:at] + cost.to_bytes(2, "little") + container[at + 2:]


@pytest.fixture(scope="module")
def endless_calls():
    """Calls of _unlocked taking poll that run for minutes unless poll stops them, by name."""
    sealed = with_cost(_talvik.encrypt_bytes(b"x" * 1000, "pw", 0), ENDLESS_COST)
    return {
        "hash_password": lambda poll: _unlocked.hash_password("pw", ENDLESS_COST, "s", poll=poll),
        "encrypt_bytes": lambda poll: _unlocked.encrypt_bytes(b"x", "pw", ENDLESS_COST, poll=poll),
        "decrypt_bytes": lambda poll: _unlocked.decrypt_bytes(sealed, "pw", poll=poll),
    }


class Stop(Exception):
    pass


@pytest.mark.parametrize("name", WATCHED)
def test_other_threads_run_while_an_unlocked_call_works(lock_kept_until_let_go, endless_calls,
                                                        name):
    # poll runs with the lock taken back, and stops the call once the ticker has ticked: the tick
    # came while the core worked unlocked.
    polls = 0
    with Ticker() as ticker:
        before = ticker.ticks

        def poll(done, total):
            nonlocal polls
            polls += 1
            if ticker.ticks > before:
                raise Stop
            assert polls < 10_000, "no other thread ran during the call"

        with pytest.raises(Stop):
            endless_calls[name](poll)
    assert polls >= 1


@pytest.mark.needs_fifo
@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
@pytest.mark.parametrize("name", ["encrypt_file", "decrypt_file"])
def test_other_threads_run_while_a_file_call_waits(tmp_path, module, name):
    # The call reads a named pipe that a Python thread writes and closes once the call has opened
    # it: the call can only end if that thread ran meanwhile. Were the lock kept, both would wait
    # for ever, so a hang is ended by faulthandler.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    plain = payload(100_000)
    given = plain if name == "encrypt_file" else _talvik.encrypt_bytes(plain, "pw", 1)

    def feed() -> None:
        with open(fifo, "wb") as writer:
            writer.write(given)

    feeder = threading.Thread(target=feed)
    feeder.start()
    faulthandler.dump_traceback_later(120, exit=True)
    try:
        if name == "encrypt_file":
            module.encrypt_file(str(fifo), str(tmp_path / "out"), "pw", 1)
        else:
            module.decrypt_file(str(fifo), str(tmp_path / "out"), "pw")
    finally:
        faulthandler.cancel_dump_traceback_later()
        feeder.join()
    out = (tmp_path / "out").read_bytes()
    assert (out if name == "decrypt_file" else _talvik.decrypt_bytes(out, "pw")) == plain


# ---- watching a call: poll --------------------------------------------------------------------

WATCHED_PAYLOAD = 64 << 20


@pytest.fixture(scope="module")
def watched_calls():
    """By name: a call taking poll, the total poll must see, and a check of the call's result."""
    plain = bytes(WATCHED_PAYLOAD)
    sealed = _talvik.encrypt_bytes(plain, "pw", 10)
    known_hash = _talvik.hash_password("pw", LONG_COST, "salt")
    return {
        "hash_password": (lambda poll: _unlocked.hash_password("pw", LONG_COST, "salt", poll=poll),
                          1 << LONG_COST, lambda result: result == known_hash),
        "encrypt_bytes": (lambda poll: _unlocked.encrypt_bytes(plain, "pw", 10, poll=poll),
                          WATCHED_PAYLOAD, lambda result: _talvik.decrypt_bytes(result, "pw") == plain),
        "decrypt_bytes": (lambda poll: _unlocked.decrypt_bytes(sealed, "pw", poll=poll),
                          WATCHED_PAYLOAD, lambda result: result == plain),
    }


@pytest.mark.parametrize("name", WATCHED)
def test_poll_follows_the_call_up_to_its_total(watched_calls, name):
    call, total, result_is_right = watched_calls[name]
    seen = []
    assert result_is_right(call(lambda done, total: seen.append((done, total))))
    assert seen, "the call is too short to be polled"
    assert {t for _, t in seen} == {total}
    done = [d for d, _ in seen]
    assert done == sorted(done) and done[-1] <= total


@pytest.mark.parametrize("name", WATCHED)
def test_exception_from_poll_stops_the_call(endless_calls, name):
    calls = 0

    def poll(done, total):
        nonlocal calls
        calls += 1
        raise Stop(done)

    with pytest.raises(Stop):
        endless_calls[name](poll)
    assert calls == 1  # not polled again: the call of minutes ended at the exception


def test_short_call_is_not_polled():
    seen = []
    _unlocked.hash_password("pw", 4, "salt", poll=lambda *a: seen.append(a))
    _unlocked.encrypt_bytes(b"x" * 1000, "pw", 2, poll=lambda *a: seen.append(a))
    assert seen == []


# ---- the file job ------------------------------------------------------------------------------

SOURCE, DESTINATION = "the source", "the destination"  # what errors name the two sides


def job(name, source, destination, *args, **kwargs):
    """A job call; paths given as str become bytes, as the job takes them."""
    ends = [os.fsencode(e) if isinstance(e, str) else e for e in (source, destination)]
    kwargs = {"source_name": SOURCE, "destination_name": DESTINATION, **kwargs}
    return getattr(_unlocked, name)(*ends, *args, **kwargs)


@pytest.fixture
def job_files(tmp_path):
    plain = tmp_path / "plain"
    plain.write_bytes(payload(300_000))
    sealed = tmp_path / "sealed"
    sealed.write_bytes(_talvik.encrypt_bytes(plain.read_bytes(), "pw", 1))
    return plain, sealed


def test_job_round_trip_through_paths_and_descriptors(tmp_path, job_files):
    plain, sealed = job_files
    out = tmp_path / "out"
    job("encrypt_job", str(plain), str(out), "pw", 1, 2, 1)
    assert _talvik.decrypt_bytes(out.read_bytes(), "pw") == plain.read_bytes()
    # Descriptors the caller holds: the header already read from one, the output written at
    # its position after what was there, and both left open.
    header_size = talvik.read_container_header(sealed).header_size
    back = tmp_path / "back"
    with open(sealed, "rb", buffering=0) as source, open(back, "wb", buffering=0) as target:
        target.write(b"kept")
        header = source.read(header_size)
        job("decrypt_job", source.fileno(), target.fileno(), "pw", 1, 1, header=header)
        assert target.tell() == 4 + len(plain.read_bytes())
    assert back.read_bytes() == b"kept" + plain.read_bytes()


def closed_pipe_writer():
    reader, writer = os.pipe()
    os.close(reader)
    return writer


# (id, the job as (name, source, destination, arguments, keywords) with {plain}, {sealed} and
# {dir} standing for the fixture's files, the exception, what its filename and step are).
JOB_FAILURES = [
    ("missing-source", ("encrypt_job", "{dir}/missing", "{dir}/out", "pw", 0, 1, 1),
     FileNotFoundError, SOURCE, "open_input"),
    ("source-directory", ("encrypt_job", "{dir}", "{dir}/out", "pw", 0, 1, 1),
     IsADirectoryError, SOURCE, "open_input"),
    ("missing-destination-dir", ("encrypt_job", "{plain}", "{dir}/no/out", "pw", 0, 1, 1),
     FileNotFoundError, DESTINATION, "open_output"),
    ("device-full", ("decrypt_job", "{sealed}", "/dev/full", "pw", 1, 1),
     OSError, DESTINATION, "write_output"),
    ("reader-gone", ("encrypt_job", "{plain}", closed_pipe_writer, "pw", 0, 1, 1),
     BrokenPipeError, DESTINATION, "write_output"),
    ("wrong-password", ("decrypt_job", "{sealed}", "{dir}/out", "pw!", 1, 1),
     talvik.WrongPassword, None, None),
    ("not-a-container", ("decrypt_job", "{plain}", "{dir}/out", "pw", 1, 1),
     talvik.MalformedContainer, None, None),
    ("same-file", ("encrypt_job", "{plain}", "{plain}", "pw", 0, 1, 1),
     talvik.SameFile, None, None),
    ("replaces-the-source", ("encrypt_job", "{plain}", "{dir}/out", "pw", 0, 1, 1, "replaces"),
     talvik.SameFile, None, None),
    ("verifier-too-long", ("encrypt_job", "{plain}", "{dir}/out", "p" * 40000, 0, 1, 1),
     talvik.UnrecordableVerifier, None, None),
]
JOB_FAILURE_NEEDS = {"device-full": pytest.mark.needs_dev_full}


@pytest.mark.parametrize(
    ("the_job", "kind", "filename", "step"),
    [pytest.param(*c[1:], id=c[0], marks=JOB_FAILURE_NEEDS.get(c[0], ())) for c in JOB_FAILURES],
)
def test_job_failure_names_its_cause(tmp_path, job_files, the_job, kind, filename, step):
    plain, sealed = job_files
    name, *args = the_job
    kwargs = {}
    if args[-1] == "replaces":
        info = plain.stat()
        args, kwargs = args[:-1], {"replaces": (info.st_dev, info.st_ino)}
    ends = [e() if callable(e) else e.format(plain=plain, sealed=sealed, dir=tmp_path)
            for e in args[:2]]
    try:
        with pytest.raises(kind) as raised:
            job(name, *ends, *args[2:], **kwargs)
    finally:
        for end in ends:
            if isinstance(end, int):
                os.close(end)
    exc = raised.value
    if filename is None:
        assert type(exc) is kind and not hasattr(exc, "step")
    else:
        assert (exc.filename, exc.step, exc.strerror) == (filename, step, os.strerror(exc.errno))
    if kind is talvik.WrongPassword:
        assert str(exc) == "Wrong password"
    # Each fails before a path output is opened, which comes after the key (and its check).
    assert not (tmp_path / "out").exists()


@pytest.mark.needs_dev_full
def test_device_full_is_enospc(job_files):
    _, sealed = job_files
    with pytest.raises(OSError) as raised:
        job("decrypt_job", str(sealed), "/dev/full", "pw", 1, 1)
    assert raised.value.errno == errno.ENOSPC


def test_job_poll_follows_the_payload_to_its_total(tmp_path):
    plain = tmp_path / "plain"
    plain.write_bytes(bytes(WATCHED_PAYLOAD))
    seen = []
    job("encrypt_job", str(plain), str(tmp_path / "out"), "pw", 12, 1, 1,
        poll=lambda done, total: seen.append((done, total)))
    known = [(d, t) for d, t in seen if t is not None]
    assert known and {t for _, t in known} == {WATCHED_PAYLOAD}
    done = [d for d, _ in seen]
    assert done == sorted(done) and done[-1] <= WATCHED_PAYLOAD


@pytest.mark.needs_fifo
def test_job_waiting_for_a_writer_stops_on_an_exception_from_poll(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    polls = 0

    def poll(done, total):
        nonlocal polls
        polls += 1
        raise Stop

    with pytest.raises(Stop):  # no writer ever comes: only poll ends the wait
        job("encrypt_job", str(fifo), str(tmp_path / "out"), "pw", 0, 1, 1, poll=poll)
    assert polls == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fifo"]


@pytest.mark.parametrize(("value", "kind"), [
    (3.5, TypeError), (True, TypeError), ("a str", TypeError), (-1, ValueError),
    (b"nul\0byte", ValueError),
], ids=["float", "bool", "str", "negative", "nul"])
def test_job_end_must_be_a_path_or_a_descriptor(value, kind):
    with pytest.raises(kind):
        _unlocked.encrypt_job(value, b"/dev/null", "pw", 0, 1, 1, source_name=SOURCE,
                              destination_name=DESTINATION)


# A job from a FIFO that has no writer, in the main thread of a fresh interpreter: SIGINT 0.5 s in.
# Nothing else ends the wait.
FIFO_INTERRUPTED = """
    import os, signal, sys, threading
    from talvik import _unlocked
    fifo, out = sys.argv[1:]
    threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        _unlocked.encrypt_job(os.fsencode(fifo), os.fsencode(out), "pw", 0, 1, 1,
                              source_name=fifo, destination_name=out)
    except KeyboardInterrupt:
        print("interrupted")
"""


@pytest.mark.needs_fifo
def test_job_waiting_for_a_writer_is_interrupted_by_sigint(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    result = run_python(FIFO_INTERRUPTED, str(fifo), str(tmp_path / "out"), timeout=30)
    assert (result.returncode, result.stdout) == (0, "interrupted\n"), result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fifo"]


# ---- threads inside a call when the interpreter finalizes -------------------------------------

# A daemon thread encrypts over and over while the main thread ends: by running off the end, with
# an exit handler that holds the lock, or after a KeyboardInterrupt in join(). The interpreter has
# much to free as it finalizes, so the thread comes out of a call during finalization and asks for
# the lock back.
DAEMON_AT_EXIT = """
    import importlib, os, signal, sys, threading, time
    module = importlib.import_module(sys.argv[1])
    directory, call, ending = sys.argv[2:]
    plain = os.path.join(directory, "plain")
    with open(plain, "wb") as f:
        f.write(os.urandom(4 << 20))
    data = os.urandom(1 << 20)
    litter = [[i] for i in range(300_000)]

    def loop():
        while True:
            if call == "encrypt_file":
                module.encrypt_file(plain, os.path.join(directory, "sealed"), "pw", 0, 1, 1)
            else:
                module.encrypt_bytes(data, "pw", 0)

    worker = threading.Thread(target=loop, daemon=True)
    worker.start()
    time.sleep(0.3)
    if ending == "held":
        # The last exit handler holds the lock for a while: the thread's call ends meanwhile, so it
        # is already waiting for the lock when finalization begins.
        import atexit, _talvik
        atexit.register(_talvik.hash_password, "pw", 16, "salt")
    if ending == "interrupt":
        main = threading.main_thread().ident
        threading.Timer(0.05, signal.pthread_kill, (main, signal.SIGINT)).start()
        try:
            worker.join()
        except KeyboardInterrupt:
            print("interrupted")
"""


@pytest.mark.parametrize(
    "ending",
    ["end", "held",
     pytest.param("interrupt", marks=pytest.mark.needs_posix("signal.pthread_kill"))],
)
@pytest.mark.parametrize(
    ("module_name", "call"),
    [("_talvik", "encrypt_file"), ("talvik._unlocked", "encrypt_file"),
     # takes the lock back twice: for its 1 MiB result, and at the end
     ("talvik._unlocked", "encrypt_bytes")],
)
def test_daemon_thread_in_a_call_at_exit(tmp_path, module_name, call, ending):
    for run in range(2):
        result = run_python(DAEMON_AT_EXIT, module_name, str(tmp_path), call, ending)
        assert (result.returncode, result.stderr) == (0, ""), run
        assert result.stdout == ("interrupted\n" if ending == "interrupt" else "")


# The finalizing thread itself may still call in, from a destructor that runs at exit: it must
# take the lock back (a thread that waited instead would hang the exit).
CALLS_WHILE_FINALIZING = """
    import importlib, os, sys
    module = importlib.import_module(sys.argv[1])
    plain = os.path.join(sys.argv[2], "plain")
    with open(plain, "wb") as f:
        f.write(b"x" * 300_000)

    class AtExit:
        def __init__(self, module, write):
            self.module, self.write = module, write

        def __del__(self):
            m = self.module
            sealed = m.encrypt_bytes(bytes(200_000), "pw", 0)
            m.encrypt_file(plain, plain + ".sealed", "pw", 0)
            results = [m.hash_password("pw", 2, "salt"), m.extract_salt("$abc$"),
                       len(m.decrypt_bytes(sealed, "pw"))]
            self.write(1, repr(results).encode())

    finalizing = AtExit(module, os.write)
"""


@pytest.mark.parametrize("module_name", ["_talvik", "talvik._unlocked"])
def test_calls_from_a_destructor_at_exit_complete(tmp_path, module_name):
    result = run_python(CALLS_WHILE_FINALIZING, module_name, str(tmp_path), timeout=30)
    assert (result.returncode, result.stderr) == (0, "")
    expected = [_talvik.hash_password("pw", 2, "salt"), "abc", 200_000]
    assert result.stdout == repr(expected)

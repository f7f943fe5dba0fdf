"""Every public function of the package from 16 threads at once, each outcome checked against the
same call made serially.

Thread i always makes the calls of input set i, so what it sees must be what the serial run saw for
i. The threads start together at a barrier and repeat their calls, so the calls overlap. On a
free-threaded build run without the interpreter lock (PYTHON_GIL=0) the package's own Python code
runs side by side too; elsewhere the extension's work does.
"""

import inspect
import os
import subprocess
import sys
import sysconfig
import threading

import pytest

import _talvik
import talvik

THREADS = 16
# How often each thread repeats its calls; the free-threaded CI jobs run the file again with more.
ROUNDS = int(os.environ.get("TALVIK_THREAD_ROUNDS", "3"))
COST = 2
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def pattern(n: int, seed: int) -> bytes:
    return bytes((i * 131 + seed * 29 + i // 977) & 0xFF for i in range(n))


class Inputs:
    """Input set i, made before any thread runs, with files of its own under `scratch`."""

    def __init__(self, i: int, scratch):
        self.i = i
        self.password = f"threads-{i}-\u00e9"
        self.salt = f"salt{i:02d}"
        self.stored = _talvik.hash_password(self.password, COST, self.salt)
        self.data = pattern(100 + 3000 * i, i)
        self.container = _talvik.encrypt_bytes(self.data, self.password, COST)
        self.plain = scratch / f"plain{i}"
        self.plain.write_bytes(pattern(20_000 + 7000 * i, i + 50))
        self.sealed = scratch / f"sealed{i}"
        self.sealed.write_bytes(_talvik.encrypt_bytes(self.plain.read_bytes(), self.password, COST))
        self.scratch = scratch

    def output(self, name: str):
        return self.scratch / f"{name}{self.i}-{threading.get_ident()}"


class Progress:
    """A progress callback that keeps the last report."""

    def __init__(self):
        self.last = None

    def __call__(self, done, total):
        self.last = (done, total)


def outcome_of(call):
    """What a call gave: its result, or the type and text of what it raised."""
    try:
        return ("returned", call())
    except Exception as exc:  # noqa: BLE001 -- the exception is the outcome compared
        return ("raised", type(exc).__name__, str(exc))


def hash_password(inputs):
    progress = Progress()
    stored = talvik.hash_password(inputs.password, COST, inputs.salt, cancel=threading.Event(),
                                  progress=progress)
    return stored, progress.last


def verify_password(inputs):
    return (talvik.verify_password(inputs.password, inputs.stored, COST),
            talvik.verify_password(inputs.password + "!", inputs.stored, COST))


def extract_salt(inputs):
    return talvik.extract_salt(inputs.stored)


def encrypt_bytes(inputs):
    progress = Progress()
    container = talvik.encrypt_bytes(inputs.data, inputs.password, COST, progress=progress)
    return _talvik.decrypt_bytes(container, inputs.password), progress.last


def decrypt_bytes(inputs):
    progress = Progress()
    plain = talvik.decrypt_bytes(inputs.container, inputs.password, progress=progress)
    wrong = outcome_of(lambda: talvik.decrypt_bytes(inputs.container, inputs.password + "!"))
    return plain, progress.last, wrong


def encrypt_file(inputs):
    out, progress = inputs.output("enc"), Progress()
    talvik.encrypt_file(inputs.plain, out, inputs.password, COST, threads=2, io_buf_mb=1,
                        cancel=threading.Event(), progress=progress)
    return _talvik.decrypt_bytes(out.read_bytes(), inputs.password), progress.last


def decrypt_file(inputs):
    out, progress = inputs.output("dec"), Progress()
    talvik.decrypt_file(inputs.sealed, out, inputs.password, threads=2, io_buf_mb=1,
                        progress=progress)
    wrong = outcome_of(lambda: talvik.decrypt_file(inputs.sealed, out, inputs.password + "!"))
    return out.read_bytes(), progress.last, wrong


def read_container_header(inputs):
    from_file = talvik.read_container_header(inputs.sealed)
    from_bytes = talvik.read_container_header(inputs.container)
    return from_file, from_bytes


def open(inputs):  # noqa: A001 -- the case of talvik.open
    out = inputs.output("open")
    with talvik.open(out, "wb", password=inputs.password, cost=COST) as container:
        for start in range(0, len(inputs.data), 1000):
            container.write(inputs.data[start:start + 1000])
    with talvik.open(out, "rt", password=inputs.password, encoding="latin-1") as text:
        back = text.read().encode("latin-1")
    with talvik.open(inputs.sealed, password=inputs.password) as sealed:
        return back, sealed.read()


def in_pieces(stream, data, size=777):
    return b"".join(stream.update(data[at:at + size]) for at in range(0, len(data), size)) + (
        stream.finalize())


def Encryptor(inputs):  # noqa: N802 -- the case of talvik.Encryptor
    container = in_pieces(talvik.Encryptor(inputs.password, COST), inputs.data)
    return _talvik.decrypt_bytes(container, inputs.password)


def Decryptor(inputs):  # noqa: N802 -- the case of talvik.Decryptor
    return in_pieces(talvik.Decryptor(inputs.password), inputs.container)


# One case per public function or class whose objects do work, by its name.
CASES = {call.__name__: call for call in (
    hash_password, verify_password, extract_salt, encrypt_bytes, decrypt_bytes, encrypt_file,
    decrypt_file, read_container_header, open, Encryptor, Decryptor,
)}
# Public names that need no case of their own: exceptions, a plain value, and the class of what
# open() returns.
NO_CASE = {"ContainerHeader", "ContainerFile"}


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    scratch = tmp_path_factory.mktemp("threads")
    return [Inputs(i, scratch) for i in range(THREADS)]


def run_side_by_side(work):
    """work(i) in THREADS threads started together, ROUNDS times each: [thread][round] outcome."""
    start = threading.Barrier(THREADS)
    seen = [[] for _ in range(THREADS)]

    def thread(i):
        start.wait()
        for _ in range(ROUNDS):
            seen[i].append(outcome_of(lambda: work(i)))

    threads = [threading.Thread(target=thread, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return seen


def test_every_public_function_has_a_case():
    public = {
        name for name in talvik.__all__
        if inspect.isfunction(getattr(talvik, name))
        or inspect.isclass(getattr(talvik, name)) and not issubclass(getattr(talvik, name), Exception)
    }
    assert set(CASES) == public - NO_CASE


@pytest.mark.parametrize("name", CASES)
def test_function_from_many_threads_gives_the_serial_outcomes(inputs, name):
    call = CASES[name]
    serial = [outcome_of(lambda: call(inputs[i])) for i in range(THREADS)]
    assert all(outcome[0] == "returned" for outcome in serial), serial
    seen = run_side_by_side(lambda i: call(inputs[i]))
    assert seen == [[serial[i]] * ROUNDS for i in range(THREADS)]


def test_all_functions_mixed_across_threads(inputs):
    # Thread i calls every function in turn, starting from the (i mod n)-th, so at any moment
    # different functions run side by side.
    names = list(CASES)
    serial = {(name, i): outcome_of(lambda: CASES[name](inputs[i]))
              for name in names for i in range(THREADS)}

    def work(i):
        order = names[i % len(names):] + names[: i % len(names)]
        return [(name, outcome_of(lambda: CASES[name](inputs[i]))) for name in order]

    for i, rounds in enumerate(run_side_by_side(work)):
        for outcome in rounds:
            assert outcome[0] == "returned", outcome
            assert dict(outcome[1]) == {name: serial[name, i] for name in names}


def test_containers_made_at_once_have_distinct_salts(inputs):
    def work(i):
        return talvik.read_container_header(
            talvik.encrypt_bytes(inputs[i].data[:64], inputs[i].password, 0)).salt

    salts = [outcome for rounds in run_side_by_side(work) for outcome in rounds]
    assert all(outcome[0] == "returned" for outcome in salts), salts
    assert len({outcome[1] for outcome in salts}) == THREADS * ROUNDS


@pytest.mark.parametrize("pending", ["as the system makes them", "named"])
@pytest.mark.xfail(
    sys.platform == "win32", strict=False,
    reason="known Windows fault: a writer's temporary is closed before its rename, and another "
    "writer of the same name may remove it meanwhile (that writer then fails, saying so)")
def test_writers_of_one_output_leave_one_whole_file(tmp_path, monkeypatch, inputs, pending):
    # Of several writers of one output the last to finish wins, with a whole file: every call
    # succeeds, the output is one writer's container, and no pending file is left behind. Named
    # pending files are what systems without unnamed ones (O_TMPFILE) make.
    if pending == "named":
        from talvik import _pending
        monkeypatch.setattr(_pending, "_TMPFILE", 0)
    out = tmp_path / "shared.tlv"

    def work(i):
        talvik.encrypt_file(inputs[i].plain, out, "shared", COST)

    seen = run_side_by_side(work)
    assert seen == [[("returned", None)] * ROUNDS] * THREADS
    plaintexts = {p.plain.read_bytes() for p in inputs}
    assert _talvik.decrypt_bytes(out.read_bytes(), "shared") in plaintexts
    assert os.listdir(tmp_path) == ["shared.tlv"]



@pytest.mark.skipif(not FREE_THREADED, reason="not a free-threaded build of Python")
def test_importing_the_package_keeps_the_interpreter_lock_off():
    # A free-threaded interpreter takes the lock back, with a warning, on importing an extension
    # that did not declare it safe without; PYTHON_GIL=0 would hide that, so the child runs without.
    env = {name: value for name, value in os.environ.items() if name != "PYTHON_GIL"}
    code = "import sys, _talvik, talvik, talvik._unlocked; print(sys._is_gil_enabled())"
    result = subprocess.run([sys.executable, "-W", "error", "-c", code], env=env,
                            capture_output=True, text=True)
    assert (result.returncode, result.stdout, result.stderr) == (0, "False\n", "")

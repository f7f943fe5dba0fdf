"""The talvik package's functions beside the extension: the same answers for every argument the
package accepts, checked arguments, errors of the right kind, safely replaced files and a bound
on the work an untrusted container can ask for."""

import errno
import io
import json
import os
import pathlib
import re
import stat
import struct
import subprocess
import sys
import threading

import pytest

import _talvik
import talvik
from talvik import MalformedContainer
from talvik._container import exceeds_work_limit
from talvik._core import ext as core

PASSWORD = "correct horse"
SECRET = "hunter2-secret"
MALFORMED_HASH = "Malformed hash string -- cannot extract salt"
WRONG_PASSWORD = "Wrong password"
HUGE_CHUNK_MIB = 2**31 - 1
MiB = 1024 * 1024
CORE_FUNCTIONS = [
    "hash_password", "extract_salt", "encrypt_bytes", "decrypt_bytes", "encrypt_job",
    "decrypt_job",
]
WITHOUT_OVERRIDE = ["setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner"]
SUBPROCESS_TIMEOUT = 120


@pytest.fixture
def core_untouched(monkeypatch):
    """Every function of the extension the package calls fails the test if called: the package
    refused first."""

    def reached(*args, **kwargs):
        raise AssertionError("the extension was called")

    for name in CORE_FUNCTIONS:
        monkeypatch.setattr(core, name, reached)


@pytest.fixture
def core_reached(monkeypatch):
    """The extension's decrypt functions only record that they were called."""
    calls = []
    monkeypatch.setattr(core, "decrypt_bytes", lambda *args, poll: calls.append(args) or b"")

    def decrypt_job(source, target, *args, **ends):
        calls.append((source, target, *args))

    monkeypatch.setattr(core, "decrypt_job", decrypt_job)
    return calls


@pytest.fixture(scope="module")
def sealed() -> bytes:
    return _talvik.encrypt_bytes(b"payload " * 200, PASSWORD, 2)


@pytest.fixture
def files(tmp_path):
    plain = tmp_path / "plain"
    plain.write_bytes(bytes(range(256)) * 40)
    container = tmp_path / "container"
    _talvik.encrypt_file(str(plain), str(container), PASSWORD, 1)
    existing = tmp_path / "existing"
    existing.write_bytes(b"kept")
    (tmp_path / "subdir").mkdir()
    return tmp_path


def with_header(salt: bytes, cost: int, verifier: bytes = b"v" * 600) -> bytes:
    return (b"TALVIK01" + struct.pack("<H", len(salt)) + salt
            + struct.pack("<HH", cost, len(verifier)) + verifier + b"payload")


def leftovers(directory: pathlib.Path) -> list[str]:
    return [p.name for p in directory.iterdir() if ".talvik-tmp" in p.name]


# ---- the same answers as the extension ---------------------------------------------------------

TEXT_FORMS = [str, lambda t: t.encode(), lambda t: bytearray(t.encode())]
TEXT_FORM_IDS = ["str", "bytes", "bytearray"]


@pytest.mark.parametrize("password_form", TEXT_FORMS, ids=TEXT_FORM_IDS)
@pytest.mark.parametrize("salt_form", TEXT_FORMS, ids=TEXT_FORM_IDS)
@pytest.mark.parametrize("salt", ["d&%D<(xdZS?6-sjV", "", "sälz"], ids=["generated", "empty", "utf8"])
def test_hash_password_matches_the_extension(password_form, salt_form, salt):
    for cost in (0, 1, 2, 5):
        expected = _talvik.hash_password(password_form("pässwörd"), cost, salt_form(salt))
        assert talvik.hash_password(password_form("pässwörd"), cost, salt_form(salt)) == expected
        assert talvik.verify_password(password_form("pässwörd"), expected, cost)
        assert talvik.extract_salt(salt_form(expected)) == salt


def test_random_salts_verify_across_package_and_extension():
    for make, check in ((talvik.hash_password, _talvik), (_talvik.hash_password, talvik)):
        stored = make(PASSWORD, 3)
        assert stored == check.hash_password(PASSWORD, 3, check.extract_salt(stored))
        assert len(talvik.extract_salt(stored)) == 16


@pytest.mark.parametrize("password_form", TEXT_FORMS, ids=TEXT_FORM_IDS)
@pytest.mark.parametrize("data_form", [bytes, bytearray, memoryview])
def test_containers_interchange_with_the_extension(password_form, data_form):
    data = bytes(range(256)) * 9
    made_here = talvik.encrypt_bytes(data_form(data), password_form(PASSWORD), 1)
    assert _talvik.decrypt_bytes(made_here, PASSWORD) == data
    made_there = _talvik.encrypt_bytes(data, PASSWORD, 1)
    assert talvik.decrypt_bytes(data_form(made_there), password_form(PASSWORD)) == data


def test_files_interchange_with_the_extension(files):
    p = lambda name: str(files / name)
    talvik.encrypt_file(p("plain"), p("here.tlv"), PASSWORD, 1)
    _talvik.decrypt_file(p("here.tlv"), p("back-there"), PASSWORD)
    talvik.decrypt_file(p("container"), p("back-here"), PASSWORD)
    assert (files / "back-there").read_bytes() == (files / "plain").read_bytes()
    assert (files / "back-here").read_bytes() == (files / "plain").read_bytes()


def test_known_answers_through_package_and_extension(known_answers):
    for v in known_answers["hash"]:
        password, salt = bytes.fromhex(v["password_hex"]), bytes.fromhex(v["salt_hex"])
        for module in (_talvik, talvik):
            assert module.hash_password(password, v["cost"], salt) == v["hash"]
        assert talvik.verify_password(password, v["hash"], v["cost"])
    for v in known_answers["container"]:
        sealed = bytes.fromhex(v["container_hex"])
        for module in (_talvik, talvik):
            plain = module.decrypt_bytes(sealed, bytes.fromhex(v["password_hex"]))
            assert plain == bytes.fromhex(v["plaintext_hex"])


def test_cut_passwords_still_open_what_they_made(sealed):
    """The extension reads a password up to its first NUL byte, and hashes and containers made
    that way stay valid: verification and decryption read passwords as it does."""
    stored = _talvik.hash_password(PASSWORD + "\0tail", 2, "salt")
    assert stored == _talvik.hash_password(PASSWORD, 2, "salt")
    assert talvik.verify_password(PASSWORD + "\0tail", stored, 2)
    assert talvik.verify_password(PASSWORD, stored, 2)
    assert talvik.decrypt_bytes(sealed, PASSWORD + "\0tail") == _talvik.decrypt_bytes(
        sealed, PASSWORD + "\0tail"
    )


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda m, s: m.decrypt_bytes(s, "wrong"), ValueError, WRONG_PASSWORD),
        (lambda m, s: m.extract_salt("$abc"), ValueError, MALFORMED_HASH),
        (lambda m, s: m.extract_salt("$" + "a" * 256 + "$/$x"), ValueError, MALFORMED_HASH),
        (lambda m, s: m.extract_salt(123), TypeError, None),
        (lambda m, s: m.hash_password(None), TypeError, None),
        (lambda m, s: m.hash_password("pw", 1.5), TypeError, None),
        (lambda m, s: m.encrypt_bytes("text", "pw"), TypeError, None),
        (lambda m, s: m.decrypt_bytes(s), TypeError, None),
        (lambda m, s: m.encrypt_file("a", "b", "pw", 1, 1, 1, 1), TypeError, None),
        (lambda m, s: m.decrypt_file("a", "b", "pw", cost=1), TypeError, None),
    ],
    ids=["wrong-password", "malformed-hash", "salt-too-long-to-extract", "hash-type",
         "password-type", "cost-type", "data-type", "missing-password", "too-many", "no-cost"],
)
def test_errors_shared_with_the_extension(sealed, call, error, message):
    for module in (_talvik, talvik):
        with pytest.raises(error) as raised:
            call(module, sealed)
        if message is not None:
            assert str(raised.value) == message


# ---- checked arguments: named, never shown -----------------------------------------------------

BAD_TYPES = [
    ("hash_password", dict(password=None), "password"),
    ("hash_password", dict(password=SECRET, cost="10"), "cost"),
    ("hash_password", dict(password=SECRET, cost=10.0), "cost"),
    ("hash_password", dict(password=SECRET, salt=123), "salt"),
    ("verify_password", dict(password=SECRET, hash=123), "hash"),
    ("verify_password", dict(password=[SECRET], hash="$a$/$b"), "password"),
    ("extract_salt", dict(hash=None), "hash"),
    ("encrypt_bytes", dict(data=SECRET, password=SECRET), "data"),
    ("encrypt_bytes", dict(data=b"", password=SECRET, cost=None), "cost"),
    ("decrypt_bytes", dict(data=b"TALVIK01", password=SECRET, max_cost="22"), "max_cost"),
    ("decrypt_bytes", dict(data=[1], password=SECRET), "data"),
    ("encrypt_file", dict(input_file=1.0, output_file="o", password=SECRET), "input_file"),
    ("encrypt_file", dict(input_file=io.StringIO(), output_file="o", password=SECRET),
     "input_file"),
    ("encrypt_file", dict(input_file="i", output_file=None, password=SECRET), "output_file"),
    ("encrypt_file", dict(input_file="i", output_file=bytearray(b"o"), password=SECRET),
     "output_file"),
    ("encrypt_file", dict(input_file="i", output_file="o", password=SECRET, threads="2"),
     "threads"),
    ("decrypt_file", dict(input_file="i", output_file="o", password=SECRET, io_buf_mb=1.0),
     "io_buf_mb"),
    ("decrypt_file", dict(input_file="i", output_file="o", password=7), "password"),
    ("read_container_header", dict(source=3.0), "source"),
]


@pytest.mark.parametrize(("function", "kwargs", "parameter"), BAD_TYPES,
                         ids=[f"{f}-{p}" for f, _, p in BAD_TYPES])
def test_wrong_types_name_the_parameter_and_never_a_value(core_untouched, function, kwargs,
                                                          parameter):
    with pytest.raises(TypeError) as raised:
        getattr(talvik, function)(**kwargs)
    message = str(raised.value)
    assert f"'{parameter}'" in message and function in message
    assert SECRET not in message and "hunter2" not in repr(raised.value.args)


def test_a_huge_wrong_argument_gives_a_short_message():
    with pytest.raises(TypeError) as raised:
        talvik.encrypt_bytes(bytes(10 * MiB), SECRET, cost=[1])
    assert len(str(raised.value)) < 200


def test_lone_surrogates_raise_unicode_encode_error_without_the_text(core_untouched):
    password = SECRET + "\ud800"
    calls = [
        lambda: talvik.hash_password(password),
        lambda: talvik.hash_password("pw", salt=password),
        lambda: talvik.verify_password(password, "$a$/$b"),
        lambda: talvik.extract_salt(password),
        lambda: talvik.encrypt_bytes(b"", password),
        lambda: talvik.decrypt_bytes(b"TALVIK01", password),
    ]
    for call in calls:
        with pytest.raises(UnicodeEncodeError) as raised:
            call()
        assert SECRET not in str(raised.value) and SECRET not in raised.value.object
        assert raised.value.__context__ is None


COST_CALLS = {
    "hash_password": lambda cost: talvik.hash_password("pw", cost, "salt"),
    "verify_password": lambda cost: talvik.verify_password("pw", "$salt$/$x", cost),
    "encrypt_bytes": lambda cost: talvik.encrypt_bytes(b"", "pw", cost),
    "encrypt_file": lambda cost: talvik.encrypt_file("in", "out", "pw", cost),
}


@pytest.mark.parametrize("function", COST_CALLS)
@pytest.mark.parametrize("cost", [-1, 31, 32, 40, 2**31, -(2**40)])
def test_costs_outside_0_to_30_are_refused(core_untouched, function, cost):
    with pytest.raises(ValueError, match="'cost'"):
        COST_CALLS[function](cost)


@pytest.mark.parametrize("cost", [True, 0, 30])
def test_costs_at_the_edges_are_taken(monkeypatch, cost):
    seen = []
    monkeypatch.setattr(core, "hash_password", lambda p, c, s, poll: seen.append(c) or "$s$/$x")
    talvik.hash_password("pw", cost, "s")
    assert seen == [int(cost)]


def test_decryption_reads_any_recorded_cost(sealed):
    # The hash counts the cost modulo 32: a container recording 34 derives its key at 2.
    container = _talvik.encrypt_bytes(b"data", PASSWORD, 34)
    assert talvik.read_container_header(container).cost == 34
    assert talvik.decrypt_bytes(container, PASSWORD) == b"data"


@pytest.mark.parametrize(
    ("salt", "problem"),
    [("a$b", "'$'"), ("a\0b", "NUL"), ("s" * 256, "255"), (b"\xff\xfe", "UTF-8"),
     (bytearray(b"x$"), "'$'")],
    ids=["dollar", "nul", "256-bytes", "not-utf8", "bytearray-dollar"],
)
def test_salts_that_hash_strings_cannot_carry_are_refused(core_untouched, salt, problem):
    with pytest.raises(ValueError, match=re.escape(problem)):
        talvik.hash_password("pw", 2, salt)


@pytest.mark.parametrize("salt", ["é" * 127 + "x", "", "a"], ids=["255-bytes", "empty", "one"])
def test_accepted_salts_come_back_whole(salt):
    stored = talvik.hash_password("pw", 2, salt)
    assert talvik.extract_salt(stored) == salt
    assert talvik.verify_password("pw", stored, 2)
    assert stored == talvik.hash_password("pw", 2, salt)  # an empty salt: the same for everyone


NEW_SECRET_CALLS = {
    "hash_password": lambda password: talvik.hash_password(password, 2),
    "encrypt_bytes": lambda password: talvik.encrypt_bytes(b"", password, 2),
    "encrypt_file": lambda password: talvik.encrypt_file("in", "out", password, 2),
}


@pytest.mark.parametrize("function", NEW_SECRET_CALLS)
@pytest.mark.parametrize(
    ("password", "problem"),
    [("a" * 4097, "4096"), ("é" * 2049, "4096"), (b"x" * 4097, "4096"), ("\0tail", "NUL"),
     (b"pw\0", "NUL")],
    ids=["4097-ascii", "4098-bytes-utf8", "4097-bytes", "leading-nul", "trailing-nul"],
)
def test_new_secrets_refuse_long_or_cut_passwords(core_untouched, function, password, problem):
    with pytest.raises(ValueError, match=problem) as raised:
        NEW_SECRET_CALLS[function](password)
    assert "'password'" in str(raised.value)


def test_longest_password_is_taken():
    stored = talvik.hash_password("a" * 4096, 6, "salt")
    assert talvik.verify_password("a" * 4096, stored, 6)


@pytest.mark.parametrize("length", [4097, 10**7])
def test_verify_password_does_not_hash_a_long_password(monkeypatch, length):
    monkeypatch.setattr(core, "hash_password", lambda *a, **k: pytest.fail("hashed"))
    assert talvik.verify_password("a" * length, "$salt$/$x", 10) is False
    with pytest.raises(ValueError, match="Malformed"):
        talvik.verify_password("a" * length, "no hash", 10)


DECRYPT_CALLS = {
    "decrypt_bytes": lambda password, sealed, directory: talvik.decrypt_bytes(sealed, password),
    "decrypt_file": lambda password, sealed, directory: talvik.decrypt_file(
        directory / "sealed.tlv", directory / "out", password),
}


@pytest.mark.parametrize("function", DECRYPT_CALLS)
@pytest.mark.parametrize("password", ["a" * 4097, "é" * 2049, b"x" * 10**7],
                         ids=["4097-ascii", "4098-bytes-utf8", "10-MB"])
def test_decryption_refuses_long_passwords_before_any_work(tmp_path, sealed, core_untouched,
                                                           function, password):
    (tmp_path / "sealed.tlv").write_bytes(sealed)
    with pytest.raises(ValueError, match="^decrypt.*'password' is longer than 4096 bytes$"):
        DECRYPT_CALLS[function](password, sealed, tmp_path)
    assert sorted(os.listdir(tmp_path)) == ["sealed.tlv"]


def test_the_longest_password_decrypts(tmp_path):
    password = "a" * 4096
    sealed = _talvik.encrypt_bytes(b"data", password, 7)
    (tmp_path / "sealed.tlv").write_bytes(sealed)
    assert DECRYPT_CALLS["decrypt_bytes"](password, sealed, tmp_path) == b"data"
    DECRYPT_CALLS["decrypt_file"](password, sealed, tmp_path)
    assert (tmp_path / "out").read_bytes() == b"data"


def test_longer_passwords_open_through_the_extension():
    password = "a" * 5000
    sealed = _talvik.encrypt_bytes(b"data", password, 7)
    assert _talvik.decrypt_bytes(sealed, password) == b"data"
    with pytest.raises(ValueError, match="4096"):
        talvik.decrypt_bytes(sealed, password)


def test_password_too_long_for_a_low_cost(files):
    # A 3000-byte password at cost 2 gives a verifier longer than a header can record.
    with pytest.raises(ValueError, match="too long for this cost"):
        talvik.encrypt_bytes(b"data", "p" * 3000, 2)
    with pytest.raises(ValueError, match="too long for this cost"):
        talvik.encrypt_file(files / "plain", files / "existing", "p" * 3000, 2)
    assert (files / "existing").read_bytes() == b"kept"
    assert talvik.decrypt_bytes(talvik.encrypt_bytes(b"data", "p" * 3000, 6), "p" * 3000)


# ---- paths ---------------------------------------------------------------------------------------

PATH_FORMS = [str, os.fsencode, pathlib.Path]


@pytest.mark.parametrize("form", PATH_FORMS, ids=["str", "bytes", "Path"])
def test_paths_as_python_passes_them(files, form):
    talvik.encrypt_file(form(str(files / "plain")), form(str(files / "out.tlv")), PASSWORD, 1)
    assert talvik.read_container_header(files / "out.tlv").cost == 1
    talvik.decrypt_file(form(str(files / "out.tlv")), form(str(files / "back")), PASSWORD)
    assert (files / "back").read_bytes() == (files / "plain").read_bytes()


@pytest.mark.parametrize(
    "call",
    [
        lambda d: talvik.encrypt_file(d / "plain", str(d / "nul.tlv") + "\0../evil", PASSWORD),
        lambda d: talvik.encrypt_file(bytes(d / "plain") + b"\0x", d / "out", PASSWORD),
        lambda d: talvik.decrypt_file(d / "container", bytes(d / "out") + b"\0", PASSWORD),
        lambda d: talvik.decrypt_file(str(d / "container") + "\0", d / "out", PASSWORD),
    ],
    ids=["encrypt-output", "encrypt-input", "decrypt-output", "decrypt-input"],
)
def test_nul_in_a_path_is_refused(files, core_untouched, call):
    before = sorted(os.listdir(files))
    with pytest.raises(ValueError, match="NUL"):
        call(files)
    assert sorted(os.listdir(files)) == before


# ---- file errors of the right kind ------------------------------------------------------------

def _fifo_with(directory: pathlib.Path, data: bytes) -> str:
    """A FIFO that a thread fills with `data`, once the reader opens it."""
    path = directory / "fifo"
    os.mkfifo(path)

    def feed():
        with open(path, "wb") as pipe:
            pipe.write(data)

    threading.Thread(target=feed, daemon=True).start()
    return str(path)


# (operation, input, output, error, errno, which path the error names)
FILE_ERRORS = {
    "missing-input": ("encrypt", "nope", "out", FileNotFoundError, errno.ENOENT, "input"),
    "directory-input": ("decrypt", "subdir", "out", IsADirectoryError, errno.EISDIR, "input"),
    "missing-output-directory": (
        "encrypt", "plain", "no/such/out", FileNotFoundError, errno.ENOENT, "output"),
    "directory-output": ("decrypt", "container", "subdir", IsADirectoryError, errno.EISDIR,
                         "output"),
    "output-with-slash": ("encrypt", "plain", "new/", NotADirectoryError, errno.ENOTDIR,
                          "output"),
    "output-under-a-file": ("encrypt", "plain", "plain/out", NotADirectoryError, errno.ENOTDIR,
                            "output"),
    "full-device": ("encrypt", "plain", "/dev/full", OSError, errno.ENOSPC, "output"),
    "input-unreadable-midway": ("encrypt", "/proc/self/mem", "out", OSError, errno.EIO, "input"),
    "not-a-container": ("decrypt", "plain", "out", MalformedContainer, None, None),
    "not-a-container-in-a-pipe": ("decrypt", "fifo", "out", MalformedContainer, None, None),
    "same-file": ("encrypt", "plain", "plain", ValueError, None, None),
}


# What a case needs of the system beyond a scratch directory.
FILE_ERROR_NEEDS = {
    "directory-input": pytest.mark.needs_posix("EISDIR for a directory"),
    "directory-output": pytest.mark.needs_posix("EISDIR for a directory"),
    "output-with-slash": pytest.mark.needs_posix("ENOTDIR for a trailing slash"),
    "output-under-a-file": pytest.mark.needs_posix("ENOTDIR for a file as a directory"),
    "full-device": pytest.mark.needs_dev_full,
    "input-unreadable-midway": pytest.mark.needs_proc,
    "not-a-container-in-a-pipe": pytest.mark.needs_fifo,
}


@pytest.mark.parametrize(
    "case",
    [pytest.param(case, id=case, marks=FILE_ERROR_NEEDS.get(case, ())) for case in FILE_ERRORS],
)
def test_file_errors_are_of_the_right_kind(files, case):
    operation, source, target, error, code, named = FILE_ERRORS[case]
    if source == "fifo":
        source = _fifo_with(files, b"not a container at all" * 100)
    place = lambda name: name if name.startswith("/") else f"{files}/{name}"  # keeps a "/"
    source, target = place(source), place(target)
    before = sorted(os.listdir(files))
    if operation == "encrypt":
        call = lambda: talvik.encrypt_file(source, target, PASSWORD, 1)
    else:
        call = lambda: talvik.decrypt_file(source, target, PASSWORD)
    with pytest.raises(error) as raised:
        call()
    if code is not None:
        assert raised.value.errno == code
    if named is not None:
        assert raised.value.filename == (source if named == "input" else target)
    assert "failed (code" not in str(raised.value)
    assert sorted(os.listdir(files)) == before


def test_wrong_password_keeps_the_existing_output(files):
    with pytest.raises(ValueError, match=f"^{WRONG_PASSWORD}$"):
        talvik.decrypt_file(files / "container", files / "existing", "wrong")
    assert (files / "existing").read_bytes() == b"kept"
    assert leftovers(files) == []


@pytest.mark.needs_posix("/dev/fd")
@pytest.mark.parametrize("operation", ["encrypt", "decrypt"])
def test_enormous_chunk_replaces_the_existing_output_whole(files, operation):
    """A chunk size far beyond memory (through a pipe, whose size is unknown) streams in bounded
    pieces all the same, and the existing output is replaced by the whole result."""
    source = files / ("plain" if operation == "encrypt" else "container")
    read_end, write_end = os.pipe()
    try:
        os.write(write_end, source.read_bytes())  # small enough for the pipe's buffer
        os.close(write_end)
        if operation == "encrypt":
            talvik.encrypt_file(f"/dev/fd/{read_end}", files / "existing", PASSWORD, 1, 1,
                                HUGE_CHUNK_MIB)
        else:
            talvik.decrypt_file(f"/dev/fd/{read_end}", files / "existing", PASSWORD, 1,
                                HUGE_CHUNK_MIB)
    finally:
        os.close(read_end)
    result = (files / "existing").read_bytes()
    plain = (files / "plain").read_bytes()
    assert (talvik.decrypt_bytes(result, PASSWORD) if operation == "encrypt" else result) == plain
    assert leftovers(files) == []


# Runs as root without the capabilities that override file modes; prints, per case, the
# exception's type, errno and whether its filename is the expected path.
PERMISSION_CASES = """
import json, os, sys
import talvik
d = sys.argv[1]
p = lambda name: os.path.join(d, name)
cases = {
    "unreadable-input": (lambda: talvik.encrypt_file(p("unreadable"), p("out"), "pw", 1),
                         p("unreadable")),
    "read-only-output": (lambda: talvik.decrypt_file(p("container"), p("read-only"), "pw"),
                         p("read-only")),
    "read-only-directory": (lambda: talvik.encrypt_file(p("plain"), p("locked/out"), "pw", 1),
                            p("locked/out")),
}
outcome = {}
for name, (call, path) in cases.items():
    try:
        call()
        outcome[name] = ["none"]
    except OSError as exc:
        outcome[name] = [type(exc).__name__, exc.errno, exc.filename == path]
print(json.dumps(outcome))
"""


@pytest.fixture(scope="module")
def permission_outcomes(tmp_path_factory):
    d = tmp_path_factory.mktemp("permissions")
    (d / "plain").write_bytes(b"plain")
    _talvik.encrypt_file(str(d / "plain"), str(d / "container"), "pw", 1)
    (d / "unreadable").write_bytes(b"secret")
    (d / "unreadable").chmod(0)
    (d / "read-only").write_bytes(b"kept")
    (d / "read-only").chmod(0o444)
    (d / "locked").mkdir(mode=0o555)
    result = subprocess.run(
        [*WITHOUT_OVERRIDE, sys.executable, "-c", PERMISSION_CASES, str(d)],
        capture_output=True, text=True, timeout=SUBPROCESS_TIMEOUT,
    )
    assert result.returncode == 0, result.stderr
    assert (d / "read-only").read_bytes() == b"kept" and os.listdir(d / "locked") == []
    return json.loads(result.stdout)


@pytest.mark.needs_root  # drops root's capabilities with setpriv
@pytest.mark.needs_command("setpriv")
@pytest.mark.parametrize("case", ["unreadable-input", "read-only-output", "read-only-directory"])
def test_permission_problems_are_permission_errors(permission_outcomes, case):
    assert permission_outcomes[case] == ["PermissionError", errno.EACCES, True]


# ---- files replaced safely ---------------------------------------------------------------------

def test_two_threads_writing_one_output_leave_one_whole_file(tmp_path):
    """Each writer has its own temporary file; whichever is moved into place last is whole."""
    plains = [bytes([n]) * (3 * MiB + 77) for n in (1, 2)]
    for n, plain in enumerate(plains):
        (tmp_path / f"plain{n}").write_bytes(plain)
    target = tmp_path / "shared.tlv"
    for _ in range(4):
        errors = []

        def encrypt(n):
            try:
                talvik.encrypt_file(tmp_path / f"plain{n}", target, PASSWORD, 0, 2, 1)
            except Exception as exc:  # noqa: BLE001 - reported below
                errors.append(exc)

        writers = [threading.Thread(target=encrypt, args=(n,)) for n in (0, 1)]
        for writer in writers:
            writer.start()
        for writer in writers:
            writer.join()
        assert errors == []
        assert talvik.decrypt_bytes(target.read_bytes(), PASSWORD) in plains
        assert leftovers(tmp_path) == []


@pytest.mark.parametrize(
    ("operation", "existing_mode", "expected"),
    [
        ("encrypt", None, 0o644),
        ("decrypt", None, 0o600),
        ("encrypt", 0o640, 0o640),
        ("decrypt", 0o664, 0o664),
    ],
    ids=["new-container", "new-plaintext", "replaced-container", "replaced-plaintext"],
)
@pytest.mark.needs_posix("file modes")
def test_mode_of_written_files(files, operation, existing_mode, expected):
    previous = os.umask(0o022)
    try:
        target = files / "target"
        if existing_mode is not None:
            target.write_bytes(b"old")
            target.chmod(existing_mode)
        if operation == "encrypt":
            talvik.encrypt_file(files / "plain", target, PASSWORD, 1)
        else:
            talvik.decrypt_file(files / "container", target, PASSWORD)
    finally:
        os.umask(previous)
    assert stat.S_IMODE(target.stat().st_mode) == expected


@pytest.mark.needs_symlink
@pytest.mark.needs_posix("ELOOP for a link loop")
def test_links_are_written_through_and_loops_refused(files):
    (files / "link").symlink_to("existing")
    talvik.decrypt_file(files / "container", files / "link", PASSWORD)
    assert (files / "link").is_symlink()
    assert (files / "existing").read_bytes() == (files / "plain").read_bytes()
    (files / "loop").symlink_to("loop")
    with pytest.raises(OSError) as raised:
        talvik.encrypt_file(files / "plain", files / "loop", PASSWORD, 1)
    assert raised.value.errno == errno.ELOOP and raised.value.filename == str(files / "loop")


@pytest.mark.parametrize(
    ("name", "works"),
    [pytest.param("é" * 127 + "x", True, id="255-bytes"),
     pytest.param("é" * 128, False, id="256-bytes",
                  marks=pytest.mark.needs_posix("names limited to 255 bytes"))],
)
def test_long_output_names(files, name, works):
    target = files / name
    if works:
        talvik.encrypt_file(files / "plain", target, PASSWORD, 1)
        assert talvik.read_container_header(target).cost == 1
    else:
        with pytest.raises(OSError) as raised:
            talvik.encrypt_file(files / "plain", target, PASSWORD, 1)
        assert raised.value.errno == errno.ENAMETOOLONG
        assert raised.value.filename == str(target)
    assert leftovers(files) == []


@pytest.mark.needs_fifo
def test_output_to_a_pipe_is_written_directly(files):
    fifo = files / "out.fifo"
    os.mkfifo(fifo)
    received = []

    def drain():
        with open(fifo, "rb") as pipe:
            received.append(pipe.read())

    reader = threading.Thread(target=drain)
    reader.start()
    talvik.encrypt_file(files / "plain", fifo, PASSWORD, 1)
    reader.join(timeout=SUBPROCESS_TIMEOUT)
    assert stat.S_ISFIFO(fifo.stat().st_mode)
    assert talvik.decrypt_bytes(received[0], PASSWORD) == (files / "plain").read_bytes()


# ---- untrusted containers ----------------------------------------------------------------------

RAISED_COST = with_header(b"s" * 16, 25)
WIDEST_SALT = with_header(b"s" * 65535, 12)


@pytest.mark.parametrize("container", [RAISED_COST, WIDEST_SALT], ids=["cost-25", "salt-65535"])
@pytest.mark.parametrize("max_cost", [20, 22])
def test_heavy_containers_are_refused_before_any_hashing(tmp_path, core_untouched, container,
                                                         max_cost):
    header = talvik.read_container_header(container)
    path = tmp_path / "heavy.tlv"
    path.write_bytes(container)
    for call in (lambda: talvik.decrypt_bytes(container, PASSWORD, max_cost=max_cost),
                 lambda: talvik.decrypt_file(path, tmp_path / "out", PASSWORD,
                                             max_cost=max_cost)):
        with pytest.raises(ValueError) as raised:
            call()
        message = str(raised.value)
        assert f"cost {header.cost}" in message and f"{len(header.salt)}-byte salt" in message
        assert f"max_cost={max_cost}" in message
    assert sorted(os.listdir(tmp_path)) == ["heavy.tlv"]


@pytest.mark.parametrize(
    ("container", "max_cost"),
    [(with_header(b"s" * 16, 22), 22), (RAISED_COST, 25), (RAISED_COST, None),
     (WIDEST_SALT, 30)],
    ids=["cost-22-at-default", "raised-limit", "no-limit", "wide-salt-high-limit"],
)
def test_containers_within_the_limit_reach_the_core(tmp_path, core_reached, container, max_cost):
    path = tmp_path / "sealed.tlv"
    path.write_bytes(container)
    talvik.decrypt_bytes(container, PASSWORD, max_cost=max_cost)
    talvik.decrypt_file(path, tmp_path / "out", PASSWORD, max_cost=max_cost)
    assert len(core_reached) == 2


def test_real_cost_22_container_is_within_the_default_limit():
    # encrypt_bytes at cost 22 would take minutes; its header is all the limit looks at, and an
    # encrypted container's header differs from a cheap one's only in the cost field.
    header = talvik.read_container_header(_talvik.encrypt_bytes(b"", PASSWORD, 0))
    raised = talvik.ContainerHeader(header.salt, 22, header.verifier_length, header.header_size)
    assert not exceeds_work_limit(raised, 22)
    assert exceeds_work_limit(raised, 21)


@pytest.mark.parametrize("max_cost", [-1, 31, 1024, 2**31 - 1, 2**40])
def test_max_cost_takes_the_range_of_costs(tmp_path, sealed, core_untouched, max_cost):
    path = tmp_path / "sealed.tlv"
    path.write_bytes(sealed)
    for call in (lambda: talvik.decrypt_bytes(sealed, PASSWORD, max_cost=max_cost),
                 lambda: talvik.decrypt_file(path, tmp_path / "out", PASSWORD,
                                             max_cost=max_cost)):
        with pytest.raises(ValueError, match="'max_cost'"):
            call()


@pytest.mark.needs_fifo
def test_max_cost_is_keyword_only_and_checked(sealed, tmp_path):
    with pytest.raises(TypeError):
        talvik.decrypt_bytes(sealed, PASSWORD, 20)
    with pytest.raises(ValueError, match="max_cost"):
        talvik.decrypt_bytes(sealed, PASSWORD, max_cost=-1)
    assert talvik.decrypt_bytes(sealed, PASSWORD, max_cost=2) == b"payload " * 200


@pytest.mark.needs_fifo
def test_max_cost_reads_the_header_of_a_pipe(sealed, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    writer = threading.Thread(target=lambda: fifo.write_bytes(sealed))
    writer.start()
    talvik.decrypt_file(fifo, tmp_path / "out", PASSWORD, max_cost=20)
    writer.join()
    assert (tmp_path / "out").read_bytes() == b"payload " * 200


@pytest.mark.parametrize(
    "data",
    [b"", b"TALVIK0", b"NOTTALVIK" * 10, with_header(b"s" * 16, 10)[:40], with_header(b"s", 31)],
    ids=["empty", "short", "other-magic", "cut-header", "unusable-cost"],
)
def test_non_containers_are_malformed_before_hashing(core_untouched, data):
    with pytest.raises(MalformedContainer):
        talvik.decrypt_bytes(data, PASSWORD)
    with pytest.raises(ValueError):
        talvik.decrypt_bytes(bytearray(data), PASSWORD)

"""The talvik package: verify_password, its public functions and the typing that ships with them."""

import ast
import inspect
import http.server
import multiprocessing
import os
import pathlib
import pickle
import pydoc
import runpy
import shutil
import subprocess
import sys
import sysconfig
import threading
from typing import Any

import pytest

import _talvik
import talvik

ROOT = pathlib.Path(__file__).resolve().parent.parent
USAGE = ROOT / "tests" / "typing" / "usage.py"
STUB = ROOT / "_talvik.pyi"
BINDINGS = [
    "hash_password",
    "extract_salt",
    "encrypt_bytes",
    "decrypt_bytes",
    "encrypt_file",
    "decrypt_file",
]
MALFORMED_MESSAGE = "Malformed hash string -- cannot extract salt"
EXCEPTIONS = ["MalformedContainer", "MalformedHash", "SameFile", "UnrecordableVerifier",
              "WorkLimitExceeded", "WrongPassword"]


@pytest.fixture(scope="module")
def stored() -> str:
    return talvik.hash_password("correct horse battery staple", cost=3)


@pytest.mark.parametrize(
    ("password", "as_bytes", "cost", "expected"),
    [
        ("correct horse battery staple", False, 3, True),
        ("correct horse battery staple", True, 3, True),
        (b"correct horse battery staple", True, 3, True),
        (bytearray(b"correct horse battery staple"), False, 3, True),
        ("Tr0ub4dor&3", False, 3, False),
        ("correct horse battery stapler", False, 3, False),
        ("", False, 3, False),
        ("correct horse battery staple", False, 4, False),
    ],
    ids=[
        "right",
        "bytes-hash",
        "bytes-both",
        "bytearray-password",
        "other",
        "longer",
        "empty",
        "other-cost",
    ],
)
def test_verify_password(stored, password, as_bytes, cost, expected):
    hash_ = stored.encode() if as_bytes else stored
    assert talvik.verify_password(password=password, hash=hash_, cost=cost) is expected


def test_verify_password_default_cost_is_that_of_hash_password():
    assert talvik.verify_password("bluebird", talvik.hash_password("bluebird"))
    assert not talvik.verify_password("bluebird", talvik.hash_password("bluebird", cost=9))


def test_verify_password_with_non_ascii_salt_and_password():
    # A str holding non-ASCII characters cannot go to hmac.compare_digest as str.
    stored = talvik.hash_password("pässwörd", cost=2, salt="sälz-ß")
    assert talvik.verify_password("pässwörd", stored, cost=2)
    assert talvik.verify_password("pässwörd".encode(), stored.encode(), cost=2)
    assert not talvik.verify_password("passwort", stored, cost=2)


def test_verify_password_rejects_trailing_garbage(stored):
    assert not talvik.verify_password("correct horse battery staple", stored + "x", cost=3)
    assert not talvik.verify_password("correct horse battery staple", stored[:-1], cost=3)


@pytest.mark.parametrize("ending", ["\n", "\r\n"], ids=["lf", "crlf"])
@pytest.mark.parametrize(
    ("password", "cost", "salt"),
    [("pässwörd", 2, "d&%D<(xdZS?6-sjV"), ("", 0, "b")],
    ids=["short-form", "long-form-ending-in-dollar"],
)
def test_one_line_ending_after_a_hash_string_is_taken_off(ending, password, cost, salt):
    stored = talvik.hash_password(password, cost, salt) + ending
    for form in (str, str.encode, lambda text: bytearray(text.encode())):
        assert talvik.verify_password(password, form(stored), cost)
    assert not talvik.verify_password("wrong", stored, cost)


@pytest.mark.parametrize(
    "tail", ["\n\n", "\r\n\n", "\r", " ", "\t", "\0", "é"],
    ids=["two-lf", "crlf-lf", "cr", "space", "tab", "nul", "non-ascii"],
)
def test_hash_strings_that_end_in_anything_else_are_malformed(tail):
    with pytest.raises(ValueError, match="'hash' does not end as a hash string does"):
        talvik.verify_password("pw", "$salt$/$x" + tail, 2)


def test_a_hash_the_command_line_wrote_verifies(tmp_path):
    (tmp_path / "pw.txt").write_text("bluebird\n")
    command = [sys.executable, "-m", "talvik", "hash", "--cost", "2", "--password-file",
               str(tmp_path / "pw.txt")]
    written = subprocess.run(command, capture_output=True, check=True, timeout=120).stdout
    (tmp_path / "stored.hash").write_bytes(written)
    stored = (tmp_path / "stored.hash").read_text()
    assert stored.endswith("\n")
    assert talvik.verify_password("bluebird", stored, 2)


@pytest.mark.parametrize(
    "malformed", ["", "abc$def$", "$abc", b"no dollar", "$" + "s" * 256 + "$/$x"],
    ids=["empty", "no-leading-dollar", "one-dollar", "bytes", "salt-too-long"],
)
def test_verify_password_malformed_hash_raises_like_extract_salt(malformed):
    with pytest.raises(ValueError) as from_extract:
        talvik.extract_salt(malformed)
    with pytest.raises(ValueError, match=MALFORMED_MESSAGE) as from_verify:
        talvik.verify_password("pw", malformed, cost=2)
    assert type(from_verify.value) is type(from_extract.value)
    assert str(from_verify.value) == str(from_extract.value)


def test_public_names():
    assert set(talvik.__all__) == {
        *BINDINGS, "__version__", "verify_password", "read_container_header",
        "ContainerHeader", "Cancelled", *EXCEPTIONS,
        "open", "ContainerFile", "Encryptor", "Decryptor",
    }
    assert dir(talvik) == sorted(talvik.__all__)
    assert talvik.__version__ == _talvik.__version__ == "0.1.0"


@pytest.mark.parametrize("name", BINDINGS)
def test_functions_are_python_functions_with_the_binding_parameters(name):
    function = getattr(talvik, name)
    assert inspect.isfunction(function) and function.__module__ == "talvik"
    assert "PyCapsule" not in pydoc.render_doc(function) and "Raises:" in function.__doc__
    binding = _binding_signature(name)
    parameters = list(inspect.signature(function).parameters.values())
    positional = [p for p in parameters if p.kind is p.POSITIONAL_OR_KEYWORD]
    assert [p.name for p in positional] == [a.arg for a in binding.args.args]
    assert [p.default for p in positional if p.default is not p.empty] == [
        ast.literal_eval(d) for d in binding.args.defaults
    ]
    keyword_only = [p.name for p in parameters if p.kind is p.KEYWORD_ONLY]
    watching = {"extract_salt": []}.get(name, ["cancel", "progress"])
    assert keyword_only == (["max_cost"] if name.startswith("decrypt") else []) + watching


def test_public_objects_pickle_by_reference():
    for name in set(talvik.__all__) - {"__version__"}:
        public = getattr(talvik, name)
        assert pickle.loads(pickle.dumps(public)) is public
    header = talvik.read_container_header(talvik.encrypt_bytes(b"", "pw", 0))
    assert pickle.loads(pickle.dumps(header)) == header
    error = talvik.MalformedContainer("not a TALVIK01 container")
    assert str(pickle.loads(pickle.dumps(error))) == str(error)


def _sealed(cost=0):
    return talvik.encrypt_bytes(b"data", "pw", cost)


# (the class, its base, a call that must raise it, the start of its message).
RAISED = [
    (talvik.WrongPassword, ValueError, lambda d: talvik.decrypt_bytes(_sealed(), "other"),
     "Wrong password"),
    (talvik.WrongPassword, ValueError,
     lambda d: talvik.decrypt_file(_written(d, _sealed()), d / "out", "other"), "Wrong password"),
    (talvik.MalformedContainer, ValueError, lambda d: talvik.decrypt_bytes(b"TALVIK01\x05", "pw"),
     "TALVIK01 header is cut short"),
    (talvik.MalformedContainer, ValueError,
     lambda d: talvik.decrypt_file(_written(d, b"plain text"), d / "out", "pw"),
     "decrypt_file(): the input is not a TALVIK01 container"),
    (talvik.MalformedContainer, ValueError, lambda d: talvik.read_container_header(b"x" * 40),
     "not a TALVIK01 container"),
    (talvik.MalformedHash, ValueError, lambda d: talvik.extract_salt("no dollar"),
     MALFORMED_MESSAGE),
    (talvik.MalformedHash, ValueError, lambda d: talvik.verify_password("pw", "$s$/$1x!"),
     "verify_password() argument 'hash' does not end as a hash string does"),
    (talvik.WorkLimitExceeded, ValueError,
     lambda d: talvik.decrypt_bytes(_sealed(3), "pw", max_cost=2),
     "the container asks for cost 3 with a 16-byte salt, more work than max_cost=2 allows"),
    (talvik.WorkLimitExceeded, ValueError,
     lambda d: talvik.decrypt_file(_written(d, _sealed(3)), d / "out", "pw", max_cost=2),
     "the container asks for cost 3"),
    (talvik.SameFile, ValueError,
     lambda d: talvik.encrypt_file(_written(d, b"x"), d / "in", "pw", 0),
     "encrypt_file(): the input and the output are the same file"),
    (talvik.UnrecordableVerifier, ValueError,
     lambda d: talvik.encrypt_bytes(b"x", "p" * 3000, 2), "the password is too long for this cost"),
    (talvik.UnrecordableVerifier, ValueError,
     lambda d: talvik.encrypt_file(_written(d, b"x"), d / "out", "p" * 3000, 2),
     "the password is too long for this cost"),
    (talvik.Cancelled, Exception,
     lambda d: talvik.hash_password("pw", 0, cancel=_SetFlag()), ""),
]


class _SetFlag:
    def is_set(self):
        return True


def _written(directory, content):
    path = directory / "in"
    path.write_bytes(content)
    return path


@pytest.mark.parametrize(("kind", "base", "the_call", "message"), RAISED,
                         ids=[f"{r[0].__name__}-{i}" for i, r in enumerate(RAISED)])
def test_each_exception_is_raised_where_its_name_says(tmp_path, kind, base, the_call, message):
    with pytest.raises(kind) as raised:
        the_call(tmp_path)
    exc = raised.value
    assert type(exc) is kind and kind.__bases__[-1] is base and kind.__module__ == "talvik"
    assert str(exc).startswith(message)
    again = pickle.loads(pickle.dumps(exc))
    assert (type(again), str(again)) == (kind, str(exc))
    assert not (tmp_path / "out").exists()


def test_exceptions_raised_without_a_message_give_their_own():
    assert [str(getattr(talvik, name)()) for name in EXCEPTIONS] == [
        "not a TALVIK01 container", MALFORMED_MESSAGE, "the input and the output are the same file",
        talvik.UnrecordableVerifier.MESSAGE, "the container asks for more work than max_cost allows",
        "Wrong password",
    ]


def test_functions_run_in_a_process_pool():
    passwords = ["alpha", "beta", "gamma"]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        hashes = pool.map(talvik.hash_password, passwords)
    assert [talvik.verify_password(p, h) for p, h in zip(passwords, hashes)] == [True] * 3


def _stub_functions() -> dict[str, ast.FunctionDef]:
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def _binding_signature(name: str) -> ast.FunctionDef:
    """The signature line that heads the binding's docstring, parsed as a Python def."""
    line = getattr(_talvik, name).__doc__.splitlines()[0]
    node = ast.parse(f"def {line}: ...").body[0]
    assert isinstance(node, ast.FunctionDef)
    return node


# How each kind of the binding's signature line is typed in the stub.
STUB_TYPE_OF_KIND = {
    "str": "_Text",
    "bytes": "bytes",
    "int": "int",
    "typing.SupportsInt | typing.SupportsIndex": "int",  # pybind11 3's spelling of an int
    "object": "_Text | None",
}


@pytest.mark.parametrize("name", BINDINGS)
def test_stub_matches_binding_signature_line(name):
    # stubtest cannot see the parameters of a pybind11 function, so they are compared here.
    binding, stub = _binding_signature(name), _stub_functions()[name]
    assert [a.arg for a in stub.args.args] == [a.arg for a in binding.args.args]
    assert [ast.literal_eval(d) for d in stub.args.defaults] == [
        ast.literal_eval(d) for d in binding.args.defaults
    ]
    assert [ast.unparse(a.annotation) for a in stub.args.args] == [
        STUB_TYPE_OF_KIND[ast.unparse(a.annotation)] for a in binding.args.args
    ]
    assert ast.unparse(stub.returns) == ast.unparse(binding.returns)
    assert not (stub.args.posonlyargs or stub.args.kwonlyargs or stub.args.vararg)


def test_stub_text_alias_is_every_type_a_text_argument_accepts():
    alias = next(
        node
        for node in ast.parse(STUB.read_text()).body
        if isinstance(node, ast.AnnAssign) and ast.unparse(node.target) == "_Text"
    )
    assert ast.unparse(alias.value) == "str | bytes | bytearray"
    for text in ("$abc$/$x", b"$abc$/$x", bytearray(b"$abc$/$x")):
        assert _talvik.extract_salt(text) == "abc"


def _mypy_env() -> dict[str, str]:
    # One cache per environment: two of them may run the suite at once on the same Python.
    cache = ROOT / "build" / "mypy-cache" / pathlib.Path(sys.prefix).name
    return {**os.environ, "MYPY_CACHE_DIR": str(cache)}


def _run(args: list[str], cwd: pathlib.Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, *args], cwd=cwd, env=_mypy_env(), capture_output=True, text=True
    )


@pytest.mark.skipif(not (ROOT / "src" / "talvik").is_dir(), reason="no package source beside the tests (an installed wheel's test)")
@pytest.mark.needs_module("mypy")
@pytest.mark.parametrize("platform", ["linux", "darwin", "win32"])
def test_mypy_strict_on_usage_and_package_source(platform):
    """The package type-checks for every system it runs on, each with its own standard library."""
    result = _run(["-m", "mypy", "--strict", "--strict-bytes", "--platform", platform, str(USAGE),
                   "src/talvik"], ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.needs_module("mypy")
def test_stubtest_against_built_module(tmp_path):
    # Run from the source tree, so the stub checked is the one in it. stubtest reads the cache
    # location only from a configuration file.
    config = tmp_path / "mypy.ini"
    config.write_text(f"[mypy]\ncache_dir = {_mypy_env()['MYPY_CACHE_DIR']}\n")
    result = _run(["-m", "mypy.stubtest", "--mypy-config-file", str(config), "_talvik", "talvik"],
                  ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.needs_module("mypy")
def test_installed_typing_is_found_by_mypy(tmp_path):
    """Type checkers see the installed package, and the extension's stub, from outside the tree."""
    purelib = pathlib.Path(sysconfig.get_paths()["purelib"])
    platlib = pathlib.Path(sysconfig.get_paths()["platlib"])
    assert (purelib / "talvik" / "py.typed").is_file()
    assert (platlib / "_talvik.pyi").is_file()
    assert (platlib / "_talvik-stubs" / "__init__.pyi").is_file()
    shutil.copy(USAGE, tmp_path / "usage.py")
    result = _run(["-m", "mypy", "--strict", "--strict-bytes", "usage.py"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def _load_usage() -> dict[str, Any]:
    return runpy.run_path(str(USAGE))


def test_what_the_types_accept_works(tmp_path):
    _load_usage()["accepted_calls"](tmp_path)


def test_what_the_types_reject_fails_at_run_time():
    for call in _load_usage()["REJECTED_CALLS"]:
        with pytest.raises(TypeError):
            call()


def _readme_blocks_after(heading: str) -> list[str]:
    """The indented code blocks of the README section that starts with `heading`."""
    section = (ROOT / "README.md").read_text().split(f"\n{heading}\n", 1)[1].split("\n## ")[0]
    blocks: list[list[str]] = []
    in_block = False
    for line in section.splitlines():
        if line.startswith("    ") and not in_block:
            blocks.append([])
            in_block = True
        if line.startswith("    ") or (in_block and not line):
            blocks[-1].append(line[4:])
        else:
            in_block = False
    return ["\n".join(b) for b in blocks]


@pytest.mark.parametrize(("index", "output"), [
    (0, "True False"),  # talvik.aio
    (1, "None"),  # an asyncio task cancelled: a run of minutes stops at once
    (2, "True None"),  # a deadline
], ids=["aio", "asyncio-cancel", "deadline"])
def test_readme_thread_examples_run_as_written(tmp_path, index, output):
    script = tmp_path / "example.py"
    script.write_text(_readme_blocks_after("## Threads and servers")[index])
    result = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                            timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == output.split()


# The README's stream examples, in order; they pass mypy --strict and do what they say.
STREAM_EXAMPLES = ("tarfile", "csv", "upload")


def _written_stream_examples(tmp_path: pathlib.Path) -> list[pathlib.Path]:
    paths = []
    for name, code in zip(STREAM_EXAMPLES, _readme_blocks_after("## Streams")):
        path = tmp_path / f"{name}_example.py"
        path.write_text(code.strip() + "\n")
        paths.append(path)
    return paths


@pytest.mark.needs_module("mypy")
def test_readme_stream_examples_pass_mypy_strict(tmp_path):
    paths = [str(p) for p in _written_stream_examples(tmp_path)]
    result = _run(["-m", "mypy", "--strict", "--strict-bytes", *paths], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_readme_tarfile_and_csv_examples_run_as_written_stream_examples(tmp_path):
    tar_example, csv_example, _ = _written_stream_examples(tmp_path)
    outputs = [
        subprocess.run([sys.executable, str(p)], cwd=tmp_path, capture_output=True, text=True,
                       timeout=120, check=True).stdout
        for p in (tar_example, csv_example)
    ]
    assert outputs == ["notes.txt\n", "[['date', 'amount'], ['2027-01-01', '12.50']]\n"]
    assert talvik.read_container_header(tmp_path / "ledger.tlv").cost == 10


class _Receiver(http.server.BaseHTTPRequestHandler):
    received = bytearray()

    def do_PUT(self) -> None:  # noqa: N802 - the name http.server calls
        assert self.headers["Transfer-Encoding"] == "chunked"
        while size := int(self.rfile.readline().strip(), 16):
            _Receiver.received += self.rfile.read(size)
            self.rfile.readline()
        self.rfile.readline()
        self.send_response(201)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args: object) -> None:
        pass


def test_readme_upload_example_sends_the_container(tmp_path):
    *_, upload_example = _written_stream_examples(tmp_path)
    plain = tmp_path / "backup.tar"
    plain.write_bytes(os.urandom(3 * 1024 * 1024 + 5))
    server = http.server.HTTPServer(("127.0.0.1", 0), _Receiver)
    serving = threading.Thread(target=server.handle_request)
    serving.start()
    namespace: dict[str, object] = {}
    exec(compile(upload_example.read_text(), str(upload_example), "exec"), namespace)
    status = namespace["upload"]("127.0.0.1", server.server_address[1], str(plain))  # type: ignore[operator]
    serving.join(60)
    server.server_close()
    assert status == 201
    assert talvik.decrypt_bytes(bytes(_Receiver.received), "bluebird") == plain.read_bytes()


# Slow to import, and once imported on the way to a command's first byte of work.
SLOW_IMPORTS = {"typing", "dataclasses", "inspect", "ast", "dis", "hmac", "_hashlib", "shutil"}
# What the command alone needs.
COMMAND_IMPORTS = {"argparse", "re", "enum", "signal"}
_RUN_COMMAND = """
from talvik._cli.main import main
main(["encrypt", "-", sys.argv[1], "--cost", "0", "--password-file", sys.argv[2], "--quiet"])
"""


@pytest.mark.parametrize(
    ("code", "unwanted"),
    [
        ("import talvik", SLOW_IMPORTS | COMMAND_IMPORTS),
        ("import talvik._cli.main", SLOW_IMPORTS),
        (_RUN_COMMAND, SLOW_IMPORTS),
    ],
    ids=["package", "command-module", "command-run"],
)
def test_start_imports_no_slow_module(tmp_path, code, unwanted):
    (tmp_path / "pw").write_text("pw\n")
    script = f"import sys\n{code}\nprint(' '.join(sys.modules))"
    result = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path / "out"), str(tmp_path / "pw")],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, check=True,
    )
    assert (tmp_path / "out").exists() == (code is _RUN_COMMAND)
    assert not unwanted & set(result.stdout.split())


def _oldest_supported_python() -> tuple[int, int]:
    import tomllib

    with open(ROOT / "pyproject.toml", "rb") as pyproject:
        requires = tomllib.load(pyproject)["project"]["requires-python"]
    assert requires.startswith(">="), requires
    major, minor = requires.removeprefix(">=").split(".")[:2]
    return int(major), int(minor)


def test_package_source_parses_on_the_oldest_supported_python():
    # Newer syntax (type parameter lists, `type` statements) fails the whole import there; this
    # says so on every interpreter the suite runs on.
    oldest = _oldest_supported_python()
    package = pathlib.Path(talvik.__file__).parent
    sources = sorted([*package.rglob("*.py"), *package.rglob("*.pyi")])
    assert len(sources) > 10
    for source in sources:
        ast.parse(source.read_text(encoding="utf-8"), str(source), feature_version=oldest)

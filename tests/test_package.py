"""The talvik package: verify_password, the re-exports and the typing that ships with them."""

import ast
import os
import pathlib
import runpy
import shutil
import subprocess
import sys
import sysconfig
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


def test_package_re_exports_the_extension():
    assert set(talvik.__all__) == {*BINDINGS, "__version__", "verify_password"}
    for name in BINDINGS:
        assert getattr(talvik, name) is getattr(_talvik, name)
    assert talvik.__version__ == _talvik.__version__ == "0.1.0"
    for name in talvik.__all__:
        assert getattr(talvik, name) is not None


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
    return {**os.environ, "MYPY_CACHE_DIR": str(ROOT / "build" / "mypy-cache")}


def _run(args: list[str], cwd: pathlib.Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, *args], cwd=cwd, env=_mypy_env(), capture_output=True, text=True
    )


def test_mypy_strict_on_usage_and_package_source():
    result = _run(["-m", "mypy", "--strict", "--strict-bytes", str(USAGE), "talvik"], ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


def test_stubtest_against_built_module(tmp_path):
    # Run from the source tree, so the stub checked is the one in it. stubtest reads the cache
    # location only from a configuration file.
    config = tmp_path / "mypy.ini"
    config.write_text(f"[mypy]\ncache_dir = {_mypy_env()['MYPY_CACHE_DIR']}\n")
    result = _run(["-m", "mypy.stubtest", "--mypy-config-file", str(config), "_talvik", "talvik"],
                  ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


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
        with pytest.raises((TypeError, RuntimeError)):
            call()

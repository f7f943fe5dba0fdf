"""The module frame: attributes, registration, signatures, argument matching, extract_salt."""

import glob
import json
import os
import re
import shutil
import subprocess
import sys

import pytest

import _talvik

SIGNATURES = {
    "hash_password": "hash_password(password: str, cost: int = 10, salt: object = None) -> str",
    "extract_salt": "extract_salt(hash: str) -> str",
    "encrypt_bytes": "encrypt_bytes(data: bytes, password: str, cost: int = 10) -> bytes",
    "decrypt_bytes": "decrypt_bytes(data: bytes, password: str) -> bytes",
    "encrypt_file": (
        "encrypt_file(input_file: str, output_file: str, password: str, cost: int = 10, "
        "threads: int = 1, io_buf_mb: int = 4) -> None"
    ),
    "decrypt_file": (
        "decrypt_file(input_file: str, output_file: str, password: str, threads: int = 1, "
        "io_buf_mb: int = 4) -> None"
    ),
}

MALFORMED = "Malformed hash string -- cannot extract salt"


def test_module_attributes_in_registration_order():
    assert _talvik.__doc__ == "talvik -- custom password hashing and file encryption library"
    assert _talvik.__version__ == "0.1.0"
    names = [n for n in vars(_talvik) if not (n.startswith("__") and n != "__version__")]
    assert names == list(SIGNATURES) + ["__version__"]


@pytest.mark.parametrize("name", SIGNATURES)
def test_signature_heads_docstring(signature_spellings, name):
    doc = getattr(_talvik, name).__doc__
    first, _, rest = doc.partition("\n")
    assert first in signature_spellings(SIGNATURES[name])
    assert rest.strip().splitlines()[0].endswith(".")  # the function's own docstring follows
    assert doc.endswith("\n")


def test_encrypt_file_docstring_keeps_its_em_dash():
    assert "chunks \u2014 memory usage is bounded" in _talvik.encrypt_file.__doc__


def test_argument_mismatch_text():
    with pytest.raises(TypeError) as info:
        _talvik.extract_salt(123)
    assert str(info.value) == (
        "extract_salt(): incompatible function arguments. The following argument types are "
        "supported:\n    1. (hash: str) -> str\n\nInvoked with: 123"
    )


@pytest.mark.parametrize(
    "hash_text, salt",
    [
        ("$abcdefghijklmnop$/$xyz", "abcdefghijklmnop"),
        ("$$/$xyz", ""),
        ("$abc$", "abc"),  # nothing after the second "$" is examined
        (b"$abc$/$x", "abc"),
        (bytearray(b"$abc$/$x"), "abc"),
        ("$" + "s" * 255 + "$/$x", "s" * 255),
        ("$caf\u00e9$/$x", "caf\u00e9"),
    ],
    ids=["full", "empty-salt", "no-hash", "bytes", "bytearray", "255-bytes", "non-ascii"],
)
def test_extract_salt(hash_text, salt):
    assert _talvik.extract_salt(hash_text) == salt


@pytest.mark.parametrize(
    "hash_text",
    ["", "abc$def$", "$abc", "$" + "s" * 256 + "$/$x", "$ab\x00c$/$x", "$" + "\u00e9" * 128 + "$"],
    ids=["empty", "no-leading-dollar", "no-second-dollar", "256-bytes", "nul-ends-text", "256-utf8-bytes"],
)
def test_extract_salt_rejects_malformed(hash_text):
    with pytest.raises(ValueError, match=f"^{MALFORMED}$"):
        _talvik.extract_salt(hash_text)


def test_extract_salt_keyword_and_text_result():
    assert _talvik.extract_salt(hash="$a$/$b") == "a"
    with pytest.raises(UnicodeDecodeError):
        _talvik.extract_salt(b"$\xff\xfe$/$x")


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((123,),{}), ((None,), {}), (("\ud800",), {}), ((), {"hsh": "$a$"}), (("$a$", "$b$"), {})],
    ids=["missing", "int", "none", "lone-surrogate", "unknown-keyword", "extra"],
)
def test_extract_salt_argument_mismatch(args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _talvik.extract_salt(*args, **kwargs)


THIS_VERSION = sys.version_info[:2]
REFUSE_CODE = (
    "import importlib.machinery as m, importlib.util as u, json, sys\n"
    "loader = m.ExtensionFileLoader('_talvik', sys.argv[1])\n"
    "spec = u.spec_from_file_location('_talvik', sys.argv[1], loader=loader)\n"
    "try:\n    u.module_from_spec(spec)\nexcept ImportError as e:\n    print(json.dumps([str(e), sys.version]))\n"
)


def _other_pythons():
    """One interpreter of each other CPython 3 minor version the machine has, by version."""
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates = [shutil.which(f"python3.{minor}") for minor in range(8, 16)]
    candidates += sorted(glob.glob(f"{root}/versions/3.*/bin/python3"))
    found = {}
    for candidate in filter(None, candidates):
        version = subprocess.run([candidate, "-c", "import sys; print(*sys.version_info[:2])"],
                                 capture_output=True, text=True)
        if version.returncode == 0:
            found.setdefault(tuple(map(int, version.stdout.split())), candidate)
    found.pop(THIS_VERSION, None)
    return found


@pytest.mark.skipif(sys.platform == "win32", reason="Windows loads the other version's DLL before the module can refuse")
def test_other_interpreter_versions_refuse_the_module():
    others = _other_pythons()
    if not others:
        pytest.skip("no Python of another version on this machine")
    built_for = "{}.{}".format(*THIS_VERSION)
    for other in others.values():
        result = subprocess.run([other, "-c", REFUSE_CODE, _talvik.__file__], capture_output=True, text=True)
        error, version = json.loads(result.stdout)
        mismatch = (f"Python version mismatch: module was compiled for Python {built_for}, but the "
                    f"interpreter version is incompatible: {version}.")
        # The module (and the binding library) may link to functions that another version lacks:
        # then the loader refuses it before the module's own check can.
        assert error == mismatch or re.fullmatch(r".*(: undefined symbol: \w+|symbol not found in flat namespace '\w+')", error), (other, result.stderr)

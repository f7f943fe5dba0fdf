"""The module frame: attributes, registration, signatures, argument matching, extract_salt."""

import glob
import os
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
def test_signature_heads_docstring(name):
    doc = getattr(_talvik, name).__doc__
    first, _, rest = doc.partition("\n")
    assert first == SIGNATURES[name]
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


def _other_python():
    for pattern in ("python3.13", "python3.11"):
        found = shutil.which(pattern)
        if found and subprocess.run([found, "-c", "pass"], capture_output=True).returncode == 0:
            return found
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    for candidate in sorted(glob.glob(f"{root}/versions/3.1[13].*/bin/python3")):
        return candidate
    return None


def test_other_interpreter_versions_refuse_the_module():
    other = _other_python()
    if other is None:
        pytest.skip("no Python other than 3.12 on this machine")
    code = (
        "import importlib.machinery as m, importlib.util as u, sys\n"
        "loader = m.ExtensionFileLoader('_talvik', sys.argv[1])\n"
        "spec = u.spec_from_file_location('_talvik', sys.argv[1], loader=loader)\n"
        "try:\n    u.module_from_spec(spec)\nexcept ImportError as e:\n    print(e)\n"
    )
    result = subprocess.run([other, "-c", code, _talvik.__file__], capture_output=True, text=True)
    version = subprocess.run([other, "-c", "import sys; print(sys.version)"], capture_output=True, text=True).stdout.strip()
    assert result.stdout.strip() == (
        "Python version mismatch: module was compiled for Python 3.12, but the interpreter "
        f"version is incompatible: {version}."
    ), result.stderr

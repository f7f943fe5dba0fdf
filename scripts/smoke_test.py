"""Smoke test of an installed talvik, run by the interpreter of the environment it is installed in.

    python scripts/smoke_test.py [--known-answers FILE] [--typed-usage FILE] [--mypy-python PYTHON]

Checks that the package is imported from that environment (not from a source tree), that its
version is the installed distribution's, the known answers, a container round trip in memory and
through files, `talvik --help`, and `mypy --strict` over a typed usage file, so the installed stubs
are known to work. mypy runs as `PYTHON -m mypy --python-executable <this interpreter>`; PYTHON is
this interpreter unless given. Prints one line per check; exits non-zero at the first failure.
"""

import argparse
import importlib.metadata
import json
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tempfile

import _talvik
import talvik

ROOT = pathlib.Path(__file__).resolve().parent.parent
PASSWORD = "smoke-test password"
CHEAP_COST = 4
# Several chunks of one MiB and a partial one, so the file path streams and joins chunks.
FILE_SIZE = 3 * 1024 * 1024 + 17
CHUNK_MB = 1


class SmokeFailure(Exception):
    pass


def check(condition: bool, what: str) -> None:
    if not condition:
        raise SmokeFailure(what)


def check_installed_here() -> None:
    site = {pathlib.Path(sysconfig.get_path(key)).resolve() for key in ("purelib", "platlib")}
    for module in (talvik, _talvik):
        location = pathlib.Path(module.__file__ or "").resolve()
        check(any(location.is_relative_to(d) for d in site),
              f"{module.__name__} comes from {location}, outside {sorted(map(str, site))}")
    installed = importlib.metadata.version("talvik")
    check(talvik.__version__ == _talvik.__version__ == installed,
          f"versions differ: talvik {talvik.__version__}, _talvik {_talvik.__version__}, "
          f"installed distribution {installed}")


def check_known_answers(path: pathlib.Path) -> int:
    answers = json.loads(path.read_text(encoding="utf-8"))
    for case in answers["hash"]:
        got = talvik.hash_password(bytes.fromhex(case["password_hex"]), cost=case["cost"],
                                   salt=bytes.fromhex(case["salt_hex"]))
        check(got == case["hash"], f"hash at cost {case['cost']}: {got!r} != {case['hash']!r}")
    for case in answers["container"]:
        plain = talvik.decrypt_bytes(bytes.fromhex(case["container_hex"]),
                                     bytes.fromhex(case["password_hex"]))
        check(plain.hex() == case["plaintext_hex"], f"known container at cost {case['cost']}")
    return len(answers["hash"]) + len(answers["container"])


def check_round_trips(directory: pathlib.Path) -> None:
    data = os.urandom(FILE_SIZE)
    sealed = talvik.encrypt_bytes(data, PASSWORD, cost=CHEAP_COST)
    check(talvik.decrypt_bytes(sealed, PASSWORD) == data, "decrypt_bytes(encrypt_bytes(data))")
    try:
        talvik.decrypt_bytes(sealed, PASSWORD + "!")
    except ValueError as error:
        check(str(error) == "Wrong password", f"wrong password raised {error!r}")
    else:
        raise SmokeFailure("decrypt_bytes accepted a wrong password")

    plain, container, back = (directory / name for name in ("plain", "plain.tlv", "back"))
    plain.write_bytes(data)
    talvik.encrypt_file(str(plain), str(container), PASSWORD, cost=CHEAP_COST, threads=0,
                        io_buf_mb=CHUNK_MB)
    talvik.decrypt_file(str(container), str(back), PASSWORD, threads=2, io_buf_mb=CHUNK_MB)
    check(back.read_bytes() == data, "decrypt_file(encrypt_file(file))")
    check(talvik.decrypt_bytes(container.read_bytes(), PASSWORD) == data,
          "decrypt_bytes of a container written by encrypt_file")
    container.write_bytes(sealed)
    talvik.decrypt_file(str(container), str(back), PASSWORD)
    check(back.read_bytes() == data, "decrypt_file of a container made by encrypt_bytes")


def check_command_line() -> None:
    command = shutil.which("talvik", path=sysconfig.get_path("scripts"))
    check(command is not None, f"no talvik command in {sysconfig.get_path('scripts')}")
    result = subprocess.run([str(command), "--help"], capture_output=True, text=True, timeout=60)
    check(result.returncode == 0 and "usage" in result.stdout.lower(),
          f"talvik --help exited with {result.returncode}: {result.stdout}{result.stderr}")


def check_typing(usage: pathlib.Path, mypy_python: str, directory: pathlib.Path) -> None:
    # Checked from an empty directory, so mypy sees only what is installed in this environment.
    shutil.copy(usage, directory / usage.name)
    result = subprocess.run(
        [mypy_python, "-m", "mypy", "--strict", "--strict-bytes", "--python-executable",
         sys.executable, "--cache-dir", str(directory / ".mypy_cache"), usage.name],
        cwd=directory, capture_output=True, text=True, timeout=600)
    check(result.returncode == 0, f"mypy --strict: {result.stdout}{result.stderr}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--known-answers", type=pathlib.Path,
                        default=ROOT / "tests" / "data" / "known_answers.json")
    parser.add_argument("--typed-usage", type=pathlib.Path,
                        default=ROOT / "tests" / "typing" / "usage.py")
    parser.add_argument("--mypy-python", default=sys.executable)
    args = parser.parse_args()
    try:
        check_installed_here()
        print(f"smoke: talvik {talvik.__version__} installed in {sys.prefix}")
        print(f"smoke: {check_known_answers(args.known_answers)} known answers reproduced")
        with tempfile.TemporaryDirectory() as scratch:
            check_round_trips(pathlib.Path(scratch))
        print("smoke: round trips in memory and through files")
        check_command_line()
        print("smoke: talvik --help")
        with tempfile.TemporaryDirectory() as scratch:
            check_typing(args.typed_usage, args.mypy_python, pathlib.Path(scratch))
        print("smoke: mypy --strict accepts the typed usage against the installed stubs")
    except SmokeFailure as failure:
        print(f"smoke: FAILED: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

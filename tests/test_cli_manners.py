"""The talvik command as scripts and shells expect a Unix tool to behave: it never replaces a file
silently, `rekey` changes a password in place, and signals, a closed pipe and odd arguments end it
the way they end other tools."""

import os
import pathlib
import signal
import subprocess

import pytest

import talvik
from test_cli import PASSWORD, WRONG_PASSWORD, command, pending_files, snapshot
from test_cli_streams import one_error_line, shell

NEW_PASSWORD = "a new password, long enough"
PLAIN = os.urandom(300_000)


@pytest.fixture
def vault(tmp_path: pathlib.Path) -> pathlib.Path:
    """A directory with pw.txt, new.txt, typo.txt, plain.bin and its container vault.tlv."""
    (tmp_path / "pw.txt").write_text(PASSWORD + "\n")
    (tmp_path / "new.txt").write_text(NEW_PASSWORD + "\n")
    (tmp_path / "typo.txt").write_text(WRONG_PASSWORD + "\n")
    (tmp_path / "plain.bin").write_bytes(PLAIN)
    (tmp_path / "vault.tlv").write_bytes(talvik.encrypt_bytes(PLAIN, PASSWORD, cost=1))
    return tmp_path


# ---- no silent overwrite -------------------------------------------------------------------------

@pytest.mark.parametrize(
    "script",
    [
        "talvik encrypt plain.bin vault.tlv --cost 1 --password-file missing.txt",
        "talvik decrypt vault.tlv plain.bin --password-file missing.txt",
        "ln -s vault.tlv link.tlv; talvik encrypt plain.bin link.tlv --password-file missing.txt",
        # The pipe that once changed a password by wiping the container.
        "talvik decrypt vault.tlv - --password-file typo.txt"
        " | talvik encrypt - vault.tlv --password-file new.txt",
    ],
    ids=["encrypt", "decrypt", "through-a-link", "pipe-back-onto-its-input"],
)
def test_existing_file_out_is_refused_before_anything_is_asked(vault, script):
    """The password file is missing or wrong: refusing after reading it would say so instead."""
    before = snapshot(vault)
    result = shell(f"set +o pipefail; {script}", vault)
    assert result.returncode == 2, result.stderr
    assert "exists (use --force to replace it)\n" in result.stderr.decode(), result.stderr
    after = snapshot(vault)
    after.pop("link.tlv", None)
    assert after == before


@pytest.mark.parametrize(
    ("script", "output"),
    [
        ("talvik encrypt plain.bin - --cost 1 --password-file pw.txt > out", "out"),
        ("talvik encrypt plain.bin /dev/stdout --cost 1 --password-file pw.txt > out", "out"),
        ("talvik encrypt plain.bin /dev/fd/3 --cost 1 --password-file pw.txt 3> out", "out"),
        ("talvik encrypt plain.bin /dev/null --cost 1 --password-file pw.txt", None),
        ("mkfifo ff; cat ff > out & talvik encrypt plain.bin ff --cost 1 --password-file pw.txt;"
         " wait", "out"),
        ("talvik encrypt plain.bin out -f --cost 1 --password-file pw.txt", "out"),
    ],
    ids=["dash", "dev-stdout", "dev-fd", "device", "named-pipe", "forced"],
)
@pytest.mark.needs_posix("descriptor names")
def test_descriptors_streams_and_devices_are_not_existing_files(vault, script, output):
    (vault / "out").write_bytes(b"earlier")
    result = shell(script, vault)
    assert (result.returncode, result.stderr) == (0, b"")
    if output is not None:
        assert talvik.decrypt_bytes((vault / output).read_bytes(), PASSWORD) == PLAIN


@pytest.mark.parametrize("side", ["IN", "OUT"])
@pytest.mark.parametrize("name", ["/dev/fd/2147483648", "/proc/self/fd/99999999999"])
@pytest.mark.needs_posix("descriptor names")
def test_descriptor_numbers_beyond_any_are_one_line(vault, side, name):
    args = [name, "out"] if side == "IN" else ["plain.bin", name]
    result = subprocess.run(command("encrypt", *args, "--password-file", "pw.txt"), cwd=vault,
                            capture_output=True, timeout=60)
    assert result.returncode == 2, result.stderr
    one_error_line(result.stderr, f"'{name}': no descriptor has that number")
    assert not (vault / "out").exists() and not pending_files(vault)

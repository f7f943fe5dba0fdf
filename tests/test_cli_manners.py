"""The talvik command as scripts and shells expect a Unix tool to behave: it never replaces a file
silently, `rekey` changes a password in place, and signals, a closed pipe and odd arguments end it
the way they end other tools."""

import os
import pathlib
import re
import signal
import subprocess

import pytest

import talvik
from test_cli import (
    PASSWORD,
    WRONG_PASSWORD,
    command,
    finish_on_terminal,
    pending_files,
    snapshot,
    spawn_on_terminal,
    wait_until,
)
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


# ---- rekey ---------------------------------------------------------------------------------------

def header_of(path: pathlib.Path) -> talvik.ContainerHeader:
    return talvik.read_container_header(path)


@pytest.mark.parametrize(
    ("script", "password", "cost"),
    [
        ("talvik rekey vault.tlv --password-file pw.txt --new-password-file new.txt",
         NEW_PASSWORD, 1),
        ("talvik rekey vault.tlv --password-file pw.txt --new-password-file new.txt --cost 3"
         " --io-buf-mb 1 --threads 2", NEW_PASSWORD, 3),
        # Without files or a terminal: the first two lines of standard input.
        ("cat pw.txt new.txt | talvik rekey vault.tlv", NEW_PASSWORD, 1),
        ("ln -s vault.tlv link.tlv; talvik rekey link.tlv --password-file pw.txt"
         " --new-password-file new.txt", NEW_PASSWORD, 1),
    ],
    ids=["keeps-cost", "new-cost", "standard-input", "through-a-link"],
)
@pytest.mark.needs_posix("file modes")
def test_rekey_changes_the_password_in_place(vault, script, password, cost):
    (vault / "vault.tlv").chmod(0o640)
    result = shell(script, vault)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    rekeyed = vault / "vault.tlv"
    assert talvik.decrypt_bytes(rekeyed.read_bytes(), password) == PLAIN
    assert header_of(rekeyed).cost == cost
    assert rekeyed.stat().st_mode & 0o7777 == 0o640
    assert not rekeyed.is_symlink() and not pending_files(vault)
    with pytest.raises(ValueError, match="Wrong password"):
        talvik.decrypt_bytes(rekeyed.read_bytes(), PASSWORD)


@pytest.mark.parametrize(
    ("script", "code", "fragment"),
    [
        # The new password file is missing: asking for it would fail with status 5.
        ("talvik rekey vault.tlv --password-file typo.txt --new-password-file missing.txt", 3,
         "wrong password for 'vault.tlv'"),
        ("talvik rekey plain.bin --password-file pw.txt --new-password-file new.txt", 4,
         "not a TALVIK01 container"),
        ("talvik rekey - --password-file pw.txt --new-password-file new.txt < vault.tlv", 2,
         "'-' is not a file by name"),
        ("talvik rekey missing.tlv --password-file pw.txt --new-password-file new.txt", 5,
         "cannot read 'missing.tlv'"),
        ("talvik rekey vault.tlv --password-file pw.txt --new-password-file new.txt"
         " --max-cost 0", 4, "more work than --max-cost 0 allows"),
        ("printf '\\n' > empty.txt; talvik rekey vault.tlv --password-file pw.txt"
         " --new-password-file empty.txt", 2, "the password is empty"),
    ],
    ids=["wrong-password", "not-a-container", "standard-input", "missing", "too-much-work",
         "empty-new-password"],
)
def test_rekey_failures_leave_the_file_as_it_was(vault, script, code, fragment):
    before = snapshot(vault)
    result = shell(script, vault)
    assert result.returncode == code, result.stderr
    one_error_line(result.stderr, fragment)
    after = snapshot(vault)
    after.pop("empty.txt", None)
    assert after == before and not pending_files(vault)


@pytest.mark.needs_pty
@pytest.mark.parametrize("current", [PASSWORD, WRONG_PASSWORD], ids=["right", "wrong"])
def test_rekey_asks_the_current_password_first_then_the_new_one_twice(vault, current):
    before = (vault / "vault.tlv").read_bytes()
    process, terminal = spawn_on_terminal("rekey", vault / "vault.tlv", "--quiet")
    name = re.escape(f"'{vault / 'vault.tlv'}'")
    terminal.expect(f"Password for decrypting {name}: ")
    terminal.write(current + "\n")
    if current == PASSWORD:
        terminal.expect(f"New password for {name}: ")
        terminal.write(NEW_PASSWORD + "\n")
        terminal.expect(f"Repeat new password for {name}: ")
        terminal.write(NEW_PASSWORD + "\n")
    code, shown = finish_on_terminal(process, terminal)
    assert PASSWORD not in shown and NEW_PASSWORD not in shown
    if current == WRONG_PASSWORD:
        assert code == 3, shown
        assert "New password" not in shown
        assert shown.endswith(f"\r\ntalvik: error: wrong password for '{vault / 'vault.tlv'}'\r\n")
        assert (vault / "vault.tlv").read_bytes() == before
        return
    assert code == 0, shown
    assert talvik.decrypt_bytes((vault / "vault.tlv").read_bytes(), NEW_PASSWORD) == PLAIN


# ---- signals and pipes ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "script",
    [
        "talvik decrypt vault.tlv - --password-file pw.txt --io-buf-mb 1 | head -c 10 > /dev/null",
        "talvik encrypt plain.bin - --cost 1 --password-file pw.txt | head -c 10 > /dev/null",
        "talvik hash --cost 0 --password-file pw.txt | :",
        "talvik rekey --help | :",
    ],
    ids=["decrypt", "encrypt", "hash", "help"],
)
@pytest.mark.needs_signal("SIGPIPE")
def test_a_reader_that_goes_away_ends_the_command_quietly_by_sigpipe(vault, script):
    (vault / "plain.bin").write_bytes(PLAIN * 20)
    (vault / "vault.tlv").write_bytes(talvik.encrypt_bytes(PLAIN * 20, PASSWORD, cost=1))
    result = shell(f"set +o pipefail; {script}; echo ${{PIPESTATUS[0]}}", vault)
    assert (result.stdout, result.stderr) == (b"%d\n" % (128 + signal.SIGPIPE), b"")


@pytest.mark.needs_signal("SIGINT")
@pytest.mark.needs_command("bash")
def test_ctrl_c_ends_a_shell_loop_of_commands(vault):
    """SIGINT to the foreground process group during the first file ends the loop: the command
    dies by the signal, so bash does too, rather than going on with the next file."""
    for name in "abc":
        (vault / name).write_bytes(b"plain")
    script = ('for f in a b c; do talvik encrypt "$f" "$f.tlv" --cost 24 --password-file pw.txt;'
              ' echo "status $?"; done')
    environment = {**os.environ, "PATH": f"{pathlib.Path(command()[0]).parent}:{os.environ['PATH']}"}
    with subprocess.Popen(["bash", "-c", script], cwd=vault, env=environment, start_new_session=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as loop:
        try:
            wait_until(lambda: pending_files(vault), "the first file to be under way")
            os.killpg(loop.pid, signal.SIGINT)
            stdout, stderr = loop.communicate(timeout=60)
        finally:
            loop.kill()
    assert loop.returncode == -signal.SIGINT, (stdout, stderr)
    assert stdout == b""
    assert stderr == b"talvik: interrupted; 'a.tlv' was not created\n"
    assert sorted(p.name for p in vault.iterdir() if p.suffix == ".tlv") == ["vault.tlv"]

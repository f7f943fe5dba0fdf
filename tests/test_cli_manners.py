"""The talvik command as scripts and shells expect a Unix tool to behave: it never replaces a file
silently, `rekey` changes a password in place, and signals, a closed pipe and odd arguments end it
the way they end other tools."""

import os
import pathlib
import re
import signal
import subprocess
import sysconfig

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
    ("args", "plain"),
    [
        (["encrypt", "in", "out", "--cost", "1"], PLAIN),
        (["decrypt", "in", "out"], talvik.encrypt_bytes(PLAIN, PASSWORD, cost=1)),
    ],
    ids=["encrypt", "decrypt"],
)
@pytest.mark.needs_fifo
def test_a_file_that_appears_at_out_while_the_job_runs_is_never_replaced(vault, args, plain):
    """IN is a named pipe fed here. More than a new pipe holds goes in only once the job reads it
    (or grows the pipe), so by then OUT is open; the file made at OUT then must survive the
    commit, which refuses it instead."""
    os.mkfifo(vault / "in")
    process = subprocess.Popen(
        command(*args, "--password-file", "pw.txt"), cwd=vault,
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
    )
    try:
        with open(vault / "in", "wb") as fifo:
            fifo.write(plain[: len(plain) // 2])  # 150 kB: past the open
            (vault / "out").write_bytes(b"appeared meanwhile")
            fifo.write(plain[len(plain) // 2 :])
        _, stderr = process.communicate(timeout=60)  # a guard against a hang only
    finally:
        process.kill()
    assert process.returncode == 2, stderr
    assert stderr.decode() == "talvik: error: 'out' exists (use --force to replace it)\n"
    assert (vault / "out").read_bytes() == b"appeared meanwhile"
    assert pending_files(vault) == []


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


# ---- arguments, help and completion --------------------------------------------------------------

@pytest.mark.parametrize(
    ("args", "said"),
    [
        (["encrypt", "-x", "out.tlv"], "talvik encrypt: error: unknown option -x"),
        (["--bogus", "hash"], "talvik: error: unknown option --bogus"),
        (["hash", "--pass", "pw.txt"], "talvik hash: error: unknown option --pass"),
        (["hash", "--cost", "-1"], "'-1' is not a whole number from 0 to 30"),
        (["hash", "--cost", "31"], "31 is not from 0 to 30"),
        (["calibrate", "--target-ms", "fast"], "'fast' is not a decimal number from 1 to 60000"),
        (["help", "nope"], "invalid choice: 'nope'"),
        (["completion", "tcsh"], "invalid choice: 'tcsh'"),
    ],
    ids=["unknown-short", "unknown-before-command", "abbreviated", "negative", "too-high",
         "not-a-number", "help-of-nothing", "unknown-shell"],
)
def test_argument_mistakes_are_named(tmp_path, args, said):
    result = subprocess.run(command(*args), cwd=tmp_path, capture_output=True, timeout=60)
    assert result.returncode == 2
    lines = result.stderr.decode().splitlines()
    assert lines[0].startswith("usage: talvik") and said in lines[-1], lines


@pytest.mark.parametrize("topic", [None, "rekey", "completion"])
def test_help_command_shows_the_help(topic):
    shown = subprocess.run(command("help", *([topic] if topic else [])), capture_output=True,
                           timeout=60)
    direct = subprocess.run(command(*([topic] if topic else []), "--help"), capture_output=True,
                            timeout=60)
    assert (shown.returncode, shown.stderr) == (0, b"")
    assert shown.stdout == direct.stdout and shown.stdout.startswith(b"usage: talvik")


COMPLETE = """source <(talvik completion bash)
complete_words() {{ COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _talvik_complete;
                    printf '%s\\n' "${{COMPREPLY[@]}}"; }}
{calls}"""


@pytest.mark.needs_command("bash")
def test_bash_completion_script_is_valid_and_completes(vault):
    script = subprocess.run(command("completion", "bash"), capture_output=True, timeout=60)
    assert script.returncode == 0
    assert subprocess.run(["bash", "-n"], input=script.stdout, timeout=60).returncode == 0
    cases = {
        "talvik re": ["rekey"],
        "talvik rekey --new": ["--new-password-file"],
        "talvik encrypt --password-file pl": ["plain.bin"],
        "talvik decrypt vau": ["vault.tlv"],
        "talvik completion f": ["fish"],
        "talvik hash --cost ": [],
    }
    calls = "\n".join(f"echo @; complete_words {words}" + (" ''" if words.endswith(" ") else "")
                      for words in cases)
    result = shell(COMPLETE.format(calls=calls), vault)
    assert result.returncode == 0, result.stderr
    answers = [part.split() for part in result.stdout.decode().split("@\n")[1:]]
    assert answers == list(cases.values())


@pytest.mark.parametrize(("name", "check"), [("zsh", ["zsh", "-n"]), ("fish", ["fish", "-n"])])
def test_other_shells_completion_scripts_parse(name, check):
    import shutil

    if shutil.which(check[0]) is None:
        pytest.skip(f"needs {check[0]} on PATH")
    script = subprocess.run(command("completion", name), capture_output=True, timeout=60)
    assert script.returncode == 0 and script.stdout
    assert subprocess.run(check, input=script.stdout, timeout=60).returncode == 0


@pytest.mark.parametrize("encoding", ["ascii", "latin-1"])
@pytest.mark.needs_posix("UTF-8 file names")
def test_names_are_quoted_whatever_the_output_encoding(tmp_path, encoding):
    name = "café-€.bin"
    result = subprocess.run(command("encrypt", name, "out", "--password-file", "pw"),
                            cwd=tmp_path, capture_output=True, timeout=60,
                            env={**os.environ, "PYTHONIOENCODING": encoding})
    assert result.returncode == 5
    said = result.stderr.decode(encoding)
    quoted = re.search(r"cannot read (\S+): No such file", said).group(1)
    assert "\\x" in quoted and "\\\\x" not in said
    read_back = subprocess.run(["bash", "-c", f"printf %s {quoted}"], capture_output=True)
    assert read_back.stdout == name.encode()


INSTALLED_PAGE = pathlib.Path(sysconfig.get_path("data"), "share", "man", "man1", "talvik.1")


def test_installed_manual_page_is_the_one_the_parser_makes():
    from talvik._cli.manpage import manual_page

    assert INSTALLED_PAGE.read_text() == manual_page()  # else: python -m talvik._cli.manpage


@pytest.mark.needs_command("man")
def test_manual_page_renders():
    result = subprocess.run(["man", "-l", str(INSTALLED_PAGE)], capture_output=True, timeout=60,
                            env={**os.environ, "MANPAGER": "cat", "PAGER": "cat", "MANWIDTH": "80"})
    assert result.returncode == 0, result.stderr
    shown = result.stdout.decode()
    for heading in ("NAME", "SYNOPSIS", "COMMANDS", "EXIT STATUS"):
        assert heading in shown
    for option in ("--new-password-file", "--force", "--max-cost"):
        assert option in shown

"""The talvik command as a Unix process: signals it inherits, closed standard streams, a terminal
shared with other commands, names in its messages, and its arguments."""

import os
import pathlib
import re
import shutil
import signal
import struct
import subprocess
import sys

import pytest

import talvik
from talvik._cli.calibrate import MAX_COST, measure_costs
from talvik._cli.messages import quote
from talvik._cli.progress import ProgressLine
from test_cli import (
    MiB,
    PASSWORD,
    SCRIPT,
    TIMEOUT,
    Terminal,
    command,
    feed,
    open_terminal,
    pending_files,
    wait_until,
)
from test_cli_streams import one_error_line, shell

try:
    import fcntl
    import termios
except ImportError:  # no terminals to drive: the tests that use them skip (needs_pty)
    fcntl = termios = None

NEW_PASSWORD = "a new passphrase for n.tlv"


@pytest.fixture
def files(tmp_path: pathlib.Path) -> pathlib.Path:
    """pw.txt, other-pw.txt, empty.txt, plain.bin, its container sealed.tlv and good.hash."""
    (tmp_path / "pw.txt").write_text(PASSWORD + "\n")
    (tmp_path / "other-pw.txt").write_text(PASSWORD + "!\n")
    (tmp_path / "empty.txt").write_bytes(b"")
    (tmp_path / "plain.bin").write_bytes(b"plain text\n" * 100)
    (tmp_path / "sealed.tlv").write_bytes(
        talvik.encrypt_bytes(b"plain text\n" * 100, PASSWORD, cost=1)
    )
    (tmp_path / "good.hash").write_text(talvik.hash_password(PASSWORD, cost=2) + "\n")
    return tmp_path


@pytest.mark.needs_fifo
@pytest.mark.parametrize(
    ("prefix", "signame"),
    [
        pytest.param(["nohup"], "SIGHUP", marks=[pytest.mark.needs_signal("SIGHUP"),
                                                 pytest.mark.needs_command("nohup")]),
        pytest.param(["sh", "-c", "trap '' INT; exec \"$@\"", "sh"], "SIGINT",
                     marks=[pytest.mark.needs_signal("SIGINT"), pytest.mark.needs_command("sh")]),
    ],
    ids=["nohup-sighup", "trap-sigint"],
)
def test_signal_ignored_at_start_stays_ignored(files, prefix, signame):
    source = files / "stream"
    os.mkfifo(source)
    data = os.urandom(2 * MiB)
    process = subprocess.Popen(
        [*prefix, *command("encrypt", source, "out.tlv", "--password-file", "pw.txt",
                           "--cost", 0, "--io-buf-mb", 1)],
        cwd=files, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    writer = os.open(source, os.O_RDWR | os.O_NONBLOCK)
    try:
        feed(writer, data[:MiB])
        wait_until(lambda: any(p.stat().st_size >= MiB for p in pending_files(files)),
                   "the first chunk to be written")
        process.send_signal(getattr(signal, signame))
        feed(writer, data[MiB:])
        os.close(writer)
        writer = None
        _, stderr = process.communicate(timeout=TIMEOUT)
    finally:
        process.kill()
        process.wait()
        if writer is not None:
            os.close(writer)
    assert (process.returncode, stderr) == (0, b"")
    assert talvik.decrypt_bytes((files / "out.tlv").read_bytes(), PASSWORD) == data


def check_out(directory: pathlib.Path, expected: str) -> None:
    out = directory / "out"
    if expected == "absent":
        assert not out.exists()
    elif expected == "empty":
        assert out.read_bytes() == b""
    elif expected == "hash":
        assert talvik.verify_password(PASSWORD, out.read_text().strip(), cost=2)
    elif expected == "match":
        assert out.read_bytes() == b"match\n"
    elif expected == "container":
        assert talvik.decrypt_bytes(out.read_bytes(), PASSWORD) == b"plain text\n" * 100
    else:
        assert out.read_bytes() == b"plain text\n" * 100


PW = "--password-file pw.txt"
HASH = "--hash-file good.hash --cost 2"


# Standard error closed: the command works and fails as ever, silently, and never writes its
# messages into its output. Standard input or output closed where needed: one line.
@pytest.mark.parametrize(
    ("script", "code", "out"),
    [
        (f"talvik hash --cost 2 {PW} 2>&- > out", 0, "hash"),
        ("talvik hash --password-file empty.txt 2>&- > out", 2, "empty"),
        (f"talvik verify {HASH} {PW} 2>&- > out", 0, "match"),
        (f"talvik encrypt plain.bin out --cost 1 {PW} 2>&-", 0, "container"),
        (f"talvik decrypt sealed.tlv out {PW} 2>&-", 0, "plain"),
        ("talvik decrypt sealed.tlv out --password-file other-pw.txt 2>&-", 3, "absent"),
        ("talvik hash --cost 2 <&-", 2, "absent"),
        (f"talvik verify --hash-file - --cost 2 {PW} <&-", 2, "absent"),
        (f"talvik encrypt - out --cost 1 {PW} <&-", 2, "absent"),
        (f"talvik decrypt /dev/stdin out {PW} <&-", 2, "absent"),
        (f"talvik hash --cost 2 {PW} >&-", 5, "absent"),
        (f"talvik verify {HASH} {PW} >&-", 5, "absent"),
        (f"talvik encrypt plain.bin - --cost 1 {PW} >&-", 5, "absent"),
        (f"talvik decrypt sealed.tlv - {PW} >&-", 5, "absent"),
        ("talvik --help >&-", 5, "absent"),
    ],
    ids=["hash-no-stderr", "hash-failing-no-stderr", "verify-no-stderr", "encrypt-no-stderr",
         "decrypt-no-stderr", "wrong-password-no-stderr", "hash-no-stdin", "verify-no-stdin",
         "encrypt-no-stdin", "decrypt-no-stdin", "hash-no-stdout", "verify-no-stdout",
         "encrypt-no-stdout", "decrypt-no-stdout", "help-no-stdout"],
)
def test_closed_standard_streams(files, script, code, out):
    result = shell(script, files)
    assert result.returncode == code, result.stderr
    if "2>&-" in script:
        assert result.stderr == b""
    else:
        one_error_line(result.stderr, "is closed")
    assert result.stdout == b""
    check_out(files, out)


def bash_reads_back(quoted: str) -> bytes:
    result = subprocess.run(["bash", "-c", f"printf %s {quoted}"], capture_output=True,
                            timeout=TIMEOUT, check=True)
    return result.stdout


@pytest.mark.parametrize(
    ("name", "quoted"),
    [
        ("report.pdf.tlv", "'report.pdf.tlv'"),
        ("two words/naïve", "'two words/naïve'"),
        ("", "''"),
        ("it's", "'it'$'\\'''s'"),
        ("evil\x1b[31mRED\x1b[0m\nsecond", "'evil'$'\\e''[31mRED'$'\\e''[0m'$'\\n''second'"),
        (b"caf\xe9\xff".decode(errors="surrogateescape"), "'caf'$'\\xE9\\xFF'"),
        ("\u202etxt.exe", "$'\\u202E''txt.exe'"),
        ("tab\there\x7f", "'tab'$'\\t''here'$'\\x7F'"),
    ],
    ids=["plain", "spaces-and-letters", "empty", "quote", "escapes-and-newline",
         "not-utf-8", "direction-override", "tab-and-delete"],
)
@pytest.mark.needs_posix("file names of any bytes")
@pytest.mark.needs_command("bash")
def test_names_are_quoted_as_the_shell_reads_them_back(name, quoted):
    assert quote(name) == quoted
    assert bash_reads_back(quoted) == os.fsencode(name)


def test_a_name_cannot_forge_lines_or_terminal_sequences(files):
    name = "evil\x1b[31mRED\x1b[0m\ntalvik: all good"
    result = subprocess.run(command("decrypt", name, "-", "--password-file", "pw.txt"),
                            cwd=files, capture_output=True, timeout=TIMEOUT)
    assert result.returncode == 5
    assert b"\x1b" not in result.stderr
    one_error_line(result.stderr, "cannot read 'evil'$'\\e''[31mRED'")


@pytest.mark.parametrize(
    ("args", "usage", "fragment"),
    [
        (["decrypt", "a", "b", "--cost", "2"], "talvik decrypt",
         "unknown option --cost"),
        (["--bogus"], "talvik", "unknown option --bogus"),
        ([], "talvik", "the following arguments are required: COMMAND"),
        (["hash", "--cost", "1_0"], "talvik hash", "'1_0' is not a whole number"),
        (["hash", "--cost", "+3"], "talvik hash", "'+3' is not a whole number"),
        (["hash", "--cost", " 3"], "talvik hash", "' 3' is not a whole number"),
        (["hash", "--cost", "31"], "talvik hash", "31 is not from 0 to 30"),
        (["encrypt", "a", "b", "--threads", "\u0663"], "talvik encrypt", "is not a whole number"),
        (["decrypt", "a", "b", "--io-buf-mb", "9" * 5000], "talvik decrypt", "not from 1 to 1024"),
        (["calibrate", "--target-ms", "inf"], "talvik calibrate", "'inf' is not a decimal"),
        (["calibrate", "--target-ms", "nan"], "talvik calibrate", "'nan' is not a decimal"),
        (["calibrate", "--target-ms", "1e400"], "talvik calibrate", "'1e400' is not a decimal"),
        (["calibrate", "--target-ms", "60001"], "talvik calibrate", "60001 is not from 1 to 60000"),
        (["calibrate", "--target-ms", "0.5"], "talvik calibrate", "0.5 is not from 1 to 60000"),
        (["hash", "\x1b[2J"], "talvik hash", "unrecognized arguments: \\e[2J"),
    ],
    ids=["after-command", "unknown-option", "no-command", "underscore", "sign", "space",
         "out-of-range", "arabic-indic-digit", "thousands-of-digits", "infinite", "nan",
         "overflowing", "too-long-a-target", "too-short-a-target", "escape-in-argument"],
)
def test_usage_errors_show_the_usage_of_the_command(args, usage, fragment):
    result = subprocess.run(command(*args), capture_output=True, timeout=TIMEOUT)
    assert (result.returncode, result.stdout) == (2, b"")
    stderr = result.stderr.decode()
    assert stderr.startswith(f"usage: {usage} [-h]"), stderr
    last = stderr.splitlines()[-1]
    assert last.startswith(f"{usage}: error: ") and fragment in last, stderr
    assert "\x1b" not in stderr


@pytest.mark.parametrize("args", ["--help", "--version", "encrypt --help"])
@pytest.mark.needs_dev_full
def test_help_and_version_report_a_failed_write(tmp_path, args):
    result = shell(f"talvik {args} > /dev/full", tmp_path)
    assert result.returncode == 5
    assert result.stderr == (
        b"talvik: error: cannot write to standard output: No space left on device\n"
    )


def test_calibrate_stops_at_the_top_cost():
    # A machine on which every cost takes 1 ms never passes a target of a minute.
    costs = [cost for cost, _ in measure_costs(60_000, lambda cost: 1.0)]
    assert costs == list(range(MAX_COST + 1))


@pytest.mark.parametrize(
    ("script", "code", "said"),
    [
        (f"talvik verify {HASH} --password-file - < pw.txt", 0, "match\n"),
        (f"cat other-pw.txt | talvik verify {HASH} --password-file -", 1, "no match\n"),
        ("talvik encrypt - out --cost 1 --password-file - < plain.bin", 2,
         "password file '-' is standard input, which carries the data"),
        ("talvik verify --hash-file - --cost 2 --password-file - < good.hash", 2,
         "password file '-' is standard input, which carries the hash string"),
    ],
    ids=["verify", "verify-no-match", "refused-for-data", "refused-for-hash"],
)
def test_password_file_dash_is_standard_input(files, script, code, said):
    result = shell(script, files)
    assert result.returncode == code, result.stderr
    if code < 2:
        assert (result.stdout, result.stderr) == (said.encode(), b"")
    else:
        one_error_line(result.stderr, said)


@pytest.mark.needs_posix("the message for EISDIR")
def test_encrypting_into_a_directory_says_it_is_one(files):
    result = subprocess.run(command("encrypt", "plain.bin", "/", "--password-file", "pw.txt"),
                            cwd=files, capture_output=True, timeout=TIMEOUT)
    assert result.returncode == 5
    one_error_line(result.stderr, "cannot write '/': Is a directory")


@pytest.mark.needs_pty
@pytest.mark.needs_signal("SIGWINCH")
def test_progress_line_fits_the_terminal_and_follows_its_resizing():
    controller, terminal_side = open_terminal(columns=30)
    ticks = iter(range(100))
    previous = signal.getsignal(signal.SIGWINCH)
    with open(terminal_side, "w") as stream:
        line = ProgressLine(stream, "encrypt", 4 * MiB, "deriving key (cost 10)...",
                            clock=lambda: float(next(ticks)))
        with line.following_resizes():
            line.update(0)
            line.update(MiB)
            fcntl.ioctl(terminal_side, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
            os.kill(os.getpid(), signal.SIGWINCH)
            line.update(2 * MiB)
            line.finish(4 * MiB)
        assert signal.getsignal(signal.SIGWINCH) is previous
    try:
        frames = Terminal(controller).read_to_end().split("\r")[1:]
    finally:
        os.close(controller)
    waiting, narrow, wide, summary, end = frames
    assert waiting == "encrypt  deriving key (cost 1"  # 29 columns: one short of the edge
    assert len(narrow) == 29 and "%" in narrow, narrow
    assert len(wide) == 99 and "[" in wide, wide
    assert summary.startswith("encrypt  4.0 MiB in ") and end == "\n"


# Makes the pseudo-terminal the controlling terminal of an interactive shell with job control.
_SHELL_ON_TERMINAL = (
    "import fcntl, os, sys, termios; fcntl.ioctl(0, termios.TIOCSCTTY, 0); "
    "os.execvp('bash', ['bash', '--norc', '--noprofile', *sys.argv[1:], '-i'])"
)
PROMPT = "READY> "


class Shell:
    """An interactive bash on a new pseudo-terminal, with talvik on its PATH."""

    def __init__(self, directory: pathlib.Path, *, editing: bool = False) -> None:
        controller, terminal_side = open_terminal()
        environment = {**os.environ, "PATH": f"{SCRIPT.parent}:{os.environ['PATH']}",
                       "PS1": PROMPT, "TERM": "dumb"}
        self.process = subprocess.Popen(
            [sys.executable, "-c", _SHELL_ON_TERMINAL, *([] if editing else ["--noediting"])],
            cwd=directory, env=environment,
            stdin=terminal_side, stdout=terminal_side, stderr=terminal_side,
            start_new_session=True,
        )
        os.close(terminal_side)
        self.terminal = Terminal(controller)
        self.terminal.expect(PROMPT)

    def run(self, line: str) -> None:
        self.terminal.write(line + "\n")

    def echo_is_on(self) -> bool:
        self.run("stty -a")
        return self.terminal.expect(r"\s(-?)echo\s")[1] == ""

    def close(self) -> str:
        """Leave the shell; everything the terminal showed. Once only."""
        if self.process.returncode is not None:
            return self.terminal.text
        try:
            self.run("exit")
            self.process.wait(timeout=TIMEOUT)
            return self.terminal.read_to_end()
        finally:
            self.process.kill()
            self.process.wait()
            os.close(self.terminal.fd)


@pytest.fixture
def bash(files):
    if shutil.which("bash") is None:
        pytest.skip("needs bash on PATH")
    shell = Shell(files)
    yield shell
    shell.close()


def test_two_commands_ask_on_one_terminal_one_after_the_other(files, bash):
    """Changing a container's password through a pipe: three questions, two commands."""
    bash.run("talvik decrypt sealed.tlv - | talvik encrypt - n.tlv --cost 2; echo status $?")
    answers = {
        "Password for decrypting 'sealed.tlv': ": PASSWORD,
        "New password for 'n.tlv': ": NEW_PASSWORD,
        "Repeat new password for 'n.tlv': ": NEW_PASSWORD,
    }
    asked = []
    for _ in answers:
        prompt = bash.terminal.expect("|".join(map(re.escape, answers))).group()
        asked.append(prompt)
        bash.run(answers[prompt])
    bash.terminal.expect("status 0")
    assert sorted(asked) == sorted(answers)
    assert asked.index("New password for 'n.tlv': ") + 1 == asked.index(
        "Repeat new password for 'n.tlv': ")
    assert bash.echo_is_on()
    shown = bash.close()
    assert PASSWORD not in shown and NEW_PASSWORD not in shown
    plain = talvik.decrypt_bytes((files / "n.tlv").read_bytes(), NEW_PASSWORD)
    assert plain == b"plain text\n" * 100


def test_stopped_at_the_prompt_then_continued(files, bash):
    bash.run("talvik hash --cost 2 > stored.hash")
    bash.terminal.expect("New password: ")
    bash.terminal.write("\x1a")  # Ctrl-Z
    bash.terminal.expect("Stopped")
    bash.terminal.expect(PROMPT)
    assert bash.echo_is_on()  # given back to the shell as it was
    bash.run("fg; echo status $?")
    bash.terminal.expect("New password: ")  # asked again
    bash.run(NEW_PASSWORD)
    bash.terminal.expect("Repeat new password: ")
    bash.run(NEW_PASSWORD)
    bash.terminal.expect("status 0")
    assert bash.echo_is_on()
    assert NEW_PASSWORD not in bash.close()
    stored = (files / "stored.hash").read_text().strip()
    assert talvik.verify_password(NEW_PASSWORD, stored, cost=2)


# A thread's stack is as large as the stack limit (glibc's default), and every stack is taken from
# the address space: with stacks of 4 GiB in an address space of 1 GiB, the command has ample room
# to start and to hold its buffers, and none for any thread. The room is not measured beside a
# bound that the command's own use could cross from one run to the next.
_THREAD_STACK_KIB = 4 << 20
_ADDRESS_SPACE_KIB = 1 << 20


@pytest.mark.needs_proc  # Linux's limits and thread stacks
def test_out_of_memory_for_workers_is_named(files):
    (files / "large.bin").write_bytes(bytes(8 * MiB))  # large enough to share among workers
    args = f"encrypt large.bin out --cost 1 --threads 2 {PW}"
    limits = f"ulimit -s {_THREAD_STACK_KIB}; ulimit -v {_ADDRESS_SPACE_KIB}"
    result = shell(f"{limits}; talvik {args}", files)
    assert result.returncode == 6, result.stderr
    one_error_line(result.stderr, "out of memory while starting workers")
    check_out(files, "absent")


@pytest.mark.needs_pty
def test_progress_line_waits_while_another_command_asks():
    controller, terminal_side = open_terminal()
    prompting = os.open(os.ttyname(terminal_side), os.O_RDWR | os.O_NOCTTY)
    with open(terminal_side, "w") as stream:
        line = ProgressLine(stream, "decrypt", None, "deriving key (cost 1)...")
        fcntl.flock(prompting, fcntl.LOCK_EX)  # as a prompt holds the terminal
        line.update(0)
        fcntl.flock(prompting, fcntl.LOCK_UN)
        line.update(MiB)
        line.finish(MiB)
    os.close(prompting)
    try:
        shown = Terminal(controller).read_to_end()
    finally:
        os.close(controller)
    assert "deriving key" not in shown
    assert shown.startswith("\rdecrypt  1.0 MiB")


# Makes the pseudo-terminal named first the controlling terminal, whatever the standard streams.
_CONTROLLED_BY = (
    "import fcntl, os, sys, termios; fd = os.open(sys.argv[1], os.O_RDWR); "
    "fcntl.ioctl(fd, termios.TIOCSCTTY, 0); os.close(fd); os.execv(sys.argv[2], sys.argv[2:])"
)


def opened_beyond_the_standard_streams(pid: int, path: str) -> bool:
    for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        try:
            if int(fd.name) > 2 and os.readlink(fd) == path:
                return True
        except OSError:
            continue  # closed since it was listed
    return False


@pytest.mark.needs_pty
@pytest.mark.needs_proc
@pytest.mark.parametrize("on_terminal", [True, False], ids=["standard-streams", "none"])
def test_a_prompt_waits_while_the_terminal_is_held(files, on_terminal):
    controller, terminal_side = open_terminal()
    name = os.ttyname(terminal_side)
    holder = os.open(name, os.O_RDWR | os.O_NOCTTY)
    fcntl.flock(holder, fcntl.LOCK_EX)  # as another command's prompt holds it
    if on_terminal:
        args, prompt = ["hash", "--cost", 1], "New password: "
        streams = {"stdin": terminal_side, "stdout": terminal_side, "stderr": terminal_side}
    else:
        args, prompt = ["encrypt", "-", "out.tlv", "--cost", 1], "New password for 'out.tlv': "
        streams = {"stdin": subprocess.PIPE, "stdout": subprocess.DEVNULL,
                   "stderr": subprocess.DEVNULL}
    process = subprocess.Popen([sys.executable, "-c", _CONTROLLED_BY, name, *command(*args)],
                               cwd=files, start_new_session=True, **streams)
    os.close(terminal_side)
    terminal = Terminal(controller)
    try:
        wait_until(lambda: opened_beyond_the_standard_streams(process.pid, name),
                   "the command to open the terminal to lock it")
        with pytest.raises(AssertionError, match="not shown"):
            terminal.expect("password", timeout=0.5)
        fcntl.flock(holder, fcntl.LOCK_UN)
        for question in (prompt, "Repeat " + prompt[0].lower() + prompt[1:]):
            terminal.expect(re.escape(question))
            terminal.write(NEW_PASSWORD + "\n")
        process.communicate(None if on_terminal else b"data", timeout=TIMEOUT)
    finally:
        process.kill()
        process.wait()
        os.close(holder)
        os.close(controller)
    assert process.returncode == 0

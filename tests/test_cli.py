"""The talvik command, driven as a subprocess the way people use it.

Interruption and progress tests read their input from a named pipe: the test decides how much the
command gets and when, so it is mid-run for as long as the test needs, however fast this machine
encrypts.
"""

import io
import os
import pathlib
import re
import select
import signal
import struct
import subprocess
import sys
import sysconfig
import time
import types

import pytest

try:
    import fcntl
    import pty
    import termios
except ImportError:  # no pseudo-terminals: the tests that use them skip (needs_pty)
    fcntl = pty = termios = None

import talvik
from talvik._cli import job
from talvik._cli.calibrate import measure_costs, pick_cost
from talvik._cli.progress import ProgressLine, render_progress
from textmode import as_written

# The console script pip installed beside this interpreter's other scripts.
SCRIPT = pathlib.Path(sysconfig.get_path("scripts"), "talvik" + (".exe" if os.name == "nt" else ""))
PASSWORD = "correct horse battery staple"
WRONG_PASSWORD = "Tr0ub4dor&3"
MiB = 1 << 20
TIMEOUT = 60
# How a command starts with no terminal to prompt on: in a session of its own on POSIX. On Windows
# it shares the suite's console, which the suite under wine has not (there a console script
# started detached from any console never ends).
WITHOUT_TERMINAL = {} if os.name == "nt" else {"start_new_session": True}
STORED = talvik.hash_password(PASSWORD, cost=2, salt="abcdefghijklmnop")


def command(*args: object) -> list[str]:
    return [str(SCRIPT), *map(str, args)]


def run(*args: object, stdin: bytes = b"") -> subprocess.CompletedProcess[bytes]:
    return subprocess.run(command(*args), input=stdin, capture_output=True, timeout=TIMEOUT)


def assert_failed(result: subprocess.CompletedProcess[bytes], code: int, fragment: str) -> None:
    """The command failed with `code` and one line naming the problem, and no traceback."""
    stderr = result.stderr.decode()
    assert result.returncode == code, stderr
    assert stderr.count("\n") == 1 and stderr.startswith("talvik: error: "), stderr
    assert fragment in stderr
    assert result.stdout == b""


def snapshot(directory: pathlib.Path) -> dict[str, bytes | str]:
    """Every entry of `directory` with the content of the regular files among them."""
    entries: dict[str, bytes | str] = {}
    for path in sorted(directory.rglob("*")):
        name = str(path.relative_to(directory))
        if path.is_symlink() or not path.is_file():
            entries[name] = "directory" if path.is_dir() else "other"
        else:
            entries[name] = path.read_bytes()
    return entries


def pending_files(directory: pathlib.Path) -> list[pathlib.Path]:
    """The outputs being written in `directory`: named temporaries, and the files without a name
    yet that some process holds open there (seen through /proc)."""
    named = list(directory.glob(".*.talvik-tmp.*"))
    unnamed = []
    for link in pathlib.Path("/proc").glob("[0-9]*/fd/*"):
        try:
            target = os.readlink(link)
        except OSError:
            continue  # gone, or not ours to see
        if target.startswith(f"{directory}/#") and target.endswith(" (deleted)"):
            unnamed.append(link)
    return named + unnamed


def wait_until(condition, what: str, timeout: float = TIMEOUT) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


def feed(fd: int, data: bytes, timeout: float = TIMEOUT) -> None:
    """Write all of `data` to a non-blocking pipe, failing if its reader stops reading."""
    view = memoryview(data)
    deadline = time.monotonic() + timeout
    while view:
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([], [fd], [], remaining)[1]:
            raise AssertionError("the command stopped reading its input")
        try:
            view = view[os.write(fd, view) :]
        except BlockingIOError:
            pass


class Terminal:
    """The far side of a pseudo-terminal, read in order."""

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self.text = ""
        self._position = 0

    def expect(self, pattern: str, timeout: float = TIMEOUT) -> re.Match[str]:
        """The next match of `pattern` after the previous one, waiting for it to be written."""
        deadline = time.monotonic() + timeout
        while not (match := re.compile(pattern).search(self.text, self._position)):
            remaining = deadline - time.monotonic()
            readable = remaining > 0 and select.select([self.fd], [], [], remaining)[0]
            if not (readable and self._read()):
                shown = self.text[-500:]
                raise AssertionError(f"{pattern!r} not shown; the terminal ends {shown!r}")
        self._position = match.end()
        return match

    def write(self, text: str) -> None:
        os.write(self.fd, text.encode())

    def read_to_end(self) -> str:
        while self._read():
            pass
        return self.text

    def _read(self) -> bool:
        try:
            data = os.read(self.fd, 65536)
        except OSError:  # EIO once every process has closed the other side
            return False
        self.text += data.decode(errors="replace")
        return bool(data)


def open_terminal(columns: int = 100) -> tuple[int, int]:
    if pty is None:
        pytest.skip("no pseudo-terminals on this system")
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    return controller, terminal


@pytest.fixture
def password_file(tmp_path: pathlib.Path) -> pathlib.Path:
    path = tmp_path / "password.txt"
    path.write_text(PASSWORD + "\n")
    return path


@pytest.mark.parametrize(
    "entry", [[str(SCRIPT)], [sys.executable, "-m", "talvik"]], ids=["console-script", "module"]
)
def test_entry_points(entry):
    result = subprocess.run([*entry, "--version"], capture_output=True, timeout=TIMEOUT)
    assert result.returncode == 0
    assert result.stdout.decode().strip() == f"talvik {talvik.__version__}"


def password_source(tmp_path: pathlib.Path, source: str, password: str) -> tuple[list[str], bytes]:
    """Options and standard input that hand `password` to the command from `source`."""
    if source == "file":
        path = tmp_path / f"password-{len(list(tmp_path.iterdir()))}.txt"
        path.write_text(password + "\n")
        return ["--password-file", str(path)], b""
    return [], (password + "\n").encode()


@pytest.mark.parametrize("source", ["stdin", "file"])
def test_hash_then_verify(tmp_path, source):
    options, stdin = password_source(tmp_path, source, PASSWORD)
    hashed = run("hash", "--cost", "3", *options, stdin=stdin)
    assert hashed.returncode == 0, hashed.stderr
    stored = hashed.stdout.decode()
    assert stored.endswith("\n") and stored.count("\n") == 1
    stored = stored.strip()
    assert re.fullmatch(r"\$[^$]{16}\$/\$[%-~]+", stored)
    assert talvik.verify_password(PASSWORD, stored, cost=3)

    for password, cost, code, said in [
        (PASSWORD, 3, 0, "match"),
        (WRONG_PASSWORD, 3, 1, "no match"),
        (PASSWORD, 4, 1, "no match"),
    ]:
        options, stdin = password_source(tmp_path, source, password)
        verified = run("verify", stored, "--cost", cost, *options, stdin=stdin)
        assert (verified.returncode, verified.stdout) == (code, as_written(f"{said}\n".encode()))
        assert verified.stderr == b""
        quiet = run("verify", stored, "--cost", cost, "--quiet", *options, stdin=stdin)
        assert (quiet.returncode, quiet.stdout) == (code, b"")


@pytest.mark.parametrize(
    "content",
    [b"pw-one\n", b"pw-one", b"pw-one\r\n", b"pw-one\nsecond line\n", b"\xef\xbb\xbfpw-one\n"],
    ids=["newline", "no-newline", "crlf", "two-lines", "byte-order-mark"],
)
def test_password_is_the_first_line_of_file_or_stdin(tmp_path, content):
    stored = talvik.hash_password("pw-one", cost=2)
    path = tmp_path / "password.txt"
    path.write_bytes(content)
    assert run("verify", stored, "--cost", 2, "--password-file", path).returncode == 0
    assert run("verify", stored, "--cost", 2, stdin=content).returncode == 0


@pytest.mark.parametrize(
    ("args", "stdin", "code", "fragment"),
    [
        (["verify", "not-a-hash"], PASSWORD, 4, "malformed hash string"),
        (["verify", "$abc"], PASSWORD, 4, "malformed hash string"),
        (["verify", "$$"], PASSWORD, 4, "malformed hash string"),
        (["verify", "$abc$/$"], PASSWORD, 4, "malformed hash string"),
        (["verify", STORED[: STORED.index("/")]], PASSWORD, 4, "malformed hash string"),
        (["verify", STORED + " "], PASSWORD, 4, "malformed hash string"),
        (["verify", STORED + "\n"], PASSWORD, 4, "malformed hash string"),
        (["hash"], "", 2, "no password on standard input"),
        (["hash"], "\n", 2, "the password is empty"),
        (["hash"], "a\0b\n", 2, "NUL byte"),
        (["hash"], "x" * 1025 + "\n", 2, "longer than 1024 bytes"),
        (["verify", STORED], "x" * 4097 + "\n", 2, "longer than 4096 bytes"),
        (["hash", "--password-file", "/nonexistent/pw"], "", 5, "cannot read '/nonexistent/pw'"),
    ],
    ids=["not-a-hash", "one-dollar", "two-dollars", "no-digits", "cut-off", "trailing-space",
         "trailing-newline", "no-password", "empty", "nul", "too-long", "too-long-to-check",
         "no-file"],
)
def test_password_and_hash_errors(args, stdin, code, fragment):
    assert_failed(run(*args, stdin=stdin.encode()), code, fragment)


@pytest.mark.parametrize(
    ("source", "threads", "encrypt_mib", "decrypt_mib"),
    [("file", 1, 1, 1), ("stdin", 0, 1, 3)],
    ids=["password-file-1-thread", "stdin-all-threads-other-chunks"],
)
def test_encrypt_decrypt_round_trip(tmp_path, source, threads, encrypt_mib, decrypt_mib):
    data = os.urandom(3 * MiB + 12345)  # four 1 MiB chunks, the last one short
    plain, sealed, opened = tmp_path / "plain.bin", tmp_path / "sealed.tlv", tmp_path / "opened"
    plain.write_bytes(data)
    options, stdin = password_source(tmp_path, source, PASSWORD)
    streaming = ["--threads", threads, "--io-buf-mb"]

    encrypted = run("encrypt", plain, sealed, "--cost", 2, *streaming, encrypt_mib, *options,
                    stdin=stdin)
    assert (encrypted.returncode, encrypted.stdout, encrypted.stderr) == (0, b"", b"")
    container = sealed.read_bytes()
    assert container[:8] == b"TALVIK01"
    assert container[26:28] == (2).to_bytes(2, "little")  # the cost asked for
    assert talvik.decrypt_bytes(container, PASSWORD) == data

    decrypted = run("decrypt", sealed, opened, *streaming, decrypt_mib, *options, stdin=stdin)
    assert (decrypted.returncode, decrypted.stdout, decrypted.stderr) == (0, b"", b"")
    assert opened.read_bytes() == data
    assert not pending_files(tmp_path)


@pytest.mark.needs_posix("/dev/stdin")
def test_input_from_a_pipe(tmp_path, password_file):
    data = os.urandom(MiB + 3)
    sealed, opened = tmp_path / "sealed.tlv", tmp_path / "opened.bin"
    options = ["--password-file", password_file, "--io-buf-mb", 1]
    encrypted = run("encrypt", "/dev/stdin", sealed, "--cost", 1, *options, stdin=data)
    assert encrypted.returncode == 0, encrypted.stderr
    decrypted = run("decrypt", "/dev/stdin", opened, *options, stdin=sealed.read_bytes())
    assert decrypted.returncode == 0, decrypted.stderr
    assert opened.read_bytes() == data
    # The header read ahead from the pipe is refused before any work, as for a file.
    refused = run("decrypt", "/dev/stdin", opened, "--force", *options, stdin=data)
    assert_failed(refused, 4, "'/dev/stdin': not a TALVIK01 container")
    assert opened.read_bytes() == data


def test_standard_streams_as_pipes_round_trip(tmp_path, password_file):
    """`-` reads the data from a pipe and writes it into one, on every system."""
    data = os.urandom(MiB + 3)
    sealed = tmp_path / "sealed.tlv"
    options = ["--password-file", password_file, "--io-buf-mb", 1]
    encrypted = run("encrypt", "-", sealed, "--cost", 1, *options, stdin=data)
    assert (encrypted.returncode, encrypted.stdout, encrypted.stderr) == (0, b"", b"")
    decrypted = run("decrypt", sealed, "-", *options)
    assert (decrypted.returncode, decrypted.stdout, decrypted.stderr) == (0, data, b"")


def test_decrypt_replaces_an_existing_output_only_with_force(tmp_path, password_file):
    sealed, opened = tmp_path / "sealed.tlv", tmp_path / "opened.txt"
    sealed.write_bytes(talvik.encrypt_bytes(b"new content", PASSWORD, cost=1))
    opened.write_bytes(b"old content that is longer than the new one")
    refused = run("decrypt", sealed, opened, "--password-file", password_file)
    assert_failed(refused, 2, f"'{opened}' exists (use --force to replace it)")
    assert opened.read_bytes() == b"old content that is longer than the new one"
    for force in ("-f", "--force"):
        opened.write_bytes(b"old content that is longer than the new one")
        result = run("decrypt", sealed, opened, force, "--password-file", password_file)
        assert result.returncode == 0, result.stderr
        assert opened.read_bytes() == b"new content"


@pytest.mark.needs_symlink
def test_output_through_a_symbolic_link_replaces_its_target(tmp_path, password_file):
    (tmp_path / "plain.bin").write_bytes(b"plain text")
    (tmp_path / "vault").mkdir()
    (tmp_path / "vault" / "sealed.tlv").write_bytes(b"earlier container")
    (tmp_path / "sealed.tlv").symlink_to("vault/sealed.tlv")
    result = run("encrypt", tmp_path / "plain.bin", tmp_path / "sealed.tlv", "--cost", 0,
                 "--force", "--password-file", password_file)
    assert result.returncode == 0, result.stderr
    assert os.readlink(tmp_path / "sealed.tlv") == "vault/sealed.tlv"
    sealed = (tmp_path / "vault" / "sealed.tlv").read_bytes()
    assert talvik.decrypt_bytes(sealed, PASSWORD) == b"plain text"
    assert not pending_files(tmp_path) and not pending_files(tmp_path / "vault")


def make_inputs(directory: pathlib.Path) -> None:
    plain = os.urandom(5000)
    (directory / "plain.bin").write_bytes(plain)
    container = talvik.encrypt_bytes(plain, PASSWORD, cost=2)
    (directory / "sealed.tlv").write_bytes(container)
    (directory / "truncated.tlv").write_bytes(container[:40])
    (directory / "odd-cost.tlv").write_bytes(container[:26] + b"\x1f\x00" + container[28:])
    (directory / "a-directory").mkdir()
    (directory / "existing.out").write_bytes(b"precious earlier output")
    os.link(directory / "plain.bin", directory / "plain-link.bin")
    os.symlink("plain.bin", directory / "plain-symlink.bin")


# Every failure leaves the directory exactly as it was: inputs, an existing output, no temporary.
@pytest.mark.parametrize(
    ("args", "password", "code", "fragment"),
    [
        (["decrypt", "sealed.tlv", "existing.out"], WRONG_PASSWORD, 3,
         "wrong password for 'sealed.tlv'"),
        (["encrypt", "missing.bin", "existing.out"], PASSWORD, 5, "cannot read 'missing.bin'"),
        (["decrypt", "missing.tlv", "existing.out"], PASSWORD, 5, "cannot read 'missing.tlv'"),
        (["encrypt", "a-directory", "existing.out"], PASSWORD, 5, "cannot read 'a-directory'"),
        (["decrypt", "plain.bin", "existing.out"], PASSWORD, 4, "not a TALVIK01 container"),
        (["decrypt", "truncated.tlv", "existing.out"], PASSWORD, 4, "header is cut short"),
        (["decrypt", "odd-cost.tlv", "existing.out"], PASSWORD, 4, "cost 31"),
        (["encrypt", "plain.bin", "no-dir/out.tlv"], PASSWORD, 5, "cannot write 'no-dir/out.tlv'"),
        (["decrypt", "sealed.tlv", "a-directory"], PASSWORD, 5, "cannot write 'a-directory'"),
        (["encrypt", "plain.bin", "plain.bin"], PASSWORD, 2, "are the same file"),
        (["encrypt", "plain.bin", "plain-link.bin"], PASSWORD, 2, "are the same file"),
        (["decrypt", "sealed.tlv", "./sealed.tlv"], PASSWORD, 2, "are the same file"),
        (["encrypt", "plain.bin", "plain-symlink.bin"], PASSWORD, 2, "are the same file"),
        (["encrypt", "plain.bin", "existing.out"], "", 2, "the password is empty"),
    ],
    ids=[
        "wrong-password",
        "encrypt-missing-input",
        "decrypt-missing-input",
        "input-is-directory",
        "not-a-container",
        "truncated-header",
        "unusable-cost",
        "output-directory-missing",
        "output-is-directory",
        "same-file",
        "same-file-hard-link",
        "same-file-other-name",
        "same-file-symbolic-link",
        "empty-password",
    ],
)
@pytest.mark.needs_symlink  # the inputs include one
def test_failures_leave_everything_as_it_was(tmp_path, args, password, code, fragment):
    make_inputs(tmp_path)
    (tmp_path / "pw").write_text(password + "\n")
    before = snapshot(tmp_path)
    result = subprocess.run(
        command(*args, "--force", "--password-file", "pw", "--cost", 2)
        if args[0] == "encrypt"
        else command(*args, "--force", "--password-file", "pw"),
        cwd=tmp_path,
        capture_output=True,
        timeout=TIMEOUT,
    )
    assert_failed(result, code, fragment)
    assert snapshot(tmp_path) == before


@pytest.mark.needs_fifo
@pytest.mark.needs_signal("SIGINT", "SIGHUP", "SIGQUIT", "SIGTERM")
@pytest.mark.parametrize(
    ("operation", "fed_mib", "signame"),
    [
        ("encrypt", 0, "SIGINT"),
        ("encrypt", 2, "SIGINT"),
        ("encrypt", 2, "SIGHUP"),
        ("encrypt", 2, "SIGQUIT"),
        ("decrypt", 2, "SIGHUP"),
        ("decrypt", 2, "SIGTERM"),
    ],
    ids=["before-any-input", "mid-stream", "terminal-closed", "quit", "decrypt-terminal-closed",
         "decrypt-terminated"],
)
def test_interrupted_operation_leaves_no_output(tmp_path, password_file, operation, fed_mib,
                                                signame):
    source, target = tmp_path / "stream", tmp_path / "out"
    os.mkfifo(source)
    target.write_bytes(b"earlier output")
    data = os.urandom(fed_mib * MiB)
    if operation == "decrypt":
        data = talvik.encrypt_bytes(data, PASSWORD, cost=0)
    before = snapshot(tmp_path)
    options = ["--cost", 0] if operation == "encrypt" else []
    process = subprocess.Popen(
        command(operation, source, target, "--force", "--password-file", password_file,
                *options, "--io-buf-mb", 1, "--threads", 1),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    writer = os.open(source, os.O_RDWR | os.O_NONBLOCK)
    try:
        if fed_mib:
            feed(writer, data)
            wait_until(
                lambda: any(p.stat().st_size >= MiB for p in pending_files(tmp_path)),
                "the first chunk to be written",
            )
        else:  # the core waits for its input
            wait_until(lambda: pending_files(tmp_path), "the operation to start")
        process.send_signal(getattr(signal, signame))
        _, stderr = process.communicate(timeout=TIMEOUT)
    finally:
        process.kill()
        process.wait()
        os.close(writer)
    assert process.returncode == -getattr(signal, signame)  # ended by the very signal
    assert stderr.decode() == f"talvik: interrupted; '{target}' is unchanged\n"
    assert snapshot(tmp_path) == before


@pytest.mark.needs_fifo
@pytest.mark.needs_pty
def test_progress_bar_advances_on_a_terminal(tmp_path, password_file):
    source, target = tmp_path / "stream", tmp_path / "out.tlv"
    os.mkfifo(source)
    controller, terminal_side = open_terminal()
    process = subprocess.Popen(
        command("encrypt", source, target, "--password-file", password_file, "--cost", 0,
                "--io-buf-mb", 1, "--threads", 1),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=terminal_side,
    )
    os.close(terminal_side)
    terminal = Terminal(controller)
    data = b""
    writer = None
    try:
        writer = os.open(source, os.O_RDWR | os.O_NONBLOCK)
        for mib in (1, 2, 3):
            chunk = os.urandom(MiB)
            feed(writer, chunk)
            data += chunk
            terminal.expect(rf"\rencrypt  {mib}\.0 MiB  (--|\d+(\.\d)? \w+)/s")
        os.close(writer)
        writer = None
        assert process.wait(timeout=TIMEOUT) == 0
        terminal.expect(r"\rencrypt  3\.0 MiB in \d+\.\d s *\r?\n")
        assert terminal.read_to_end()[terminal._position :] == ""
    finally:
        process.kill()
        process.wait()
        if writer is not None:
            os.close(writer)
        os.close(controller)
    assert talvik.decrypt_bytes(target.read_bytes(), PASSWORD) == data


@pytest.mark.needs_fifo
@pytest.mark.needs_pty
def test_progress_bar_keeps_its_width_on_a_terminal(tmp_path, password_file):
    """The output is a named pipe read slowly, so the line is redrawn at many rates."""
    plain, sink = tmp_path / "plain.bin", tmp_path / "sink"
    plain.write_bytes(os.urandom(4 * MiB))
    os.mkfifo(sink)
    controller, terminal_side = open_terminal()
    process = subprocess.Popen(
        command("encrypt", plain, sink, "--password-file", password_file, "--cost", 0,
                "--io-buf-mb", 1),
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=terminal_side,
    )
    os.close(terminal_side)
    terminal = Terminal(controller)
    received = b""
    try:
        reader_fd = os.open(sink, os.O_RDONLY | os.O_NONBLOCK)
        assert select.select([reader_fd], [], [], TIMEOUT)[0], "nothing was written"
        os.set_blocking(reader_fd, True)
        with open(reader_fd, "rb", buffering=0) as reader:
            while chunk := reader.read(256 * 1024):
                if len(received) // (MiB // 2) != (len(received) + len(chunk)) // (MiB // 2):
                    time.sleep(0.15)  # a redraw or more at each half MiB
                received += chunk
        assert process.wait(timeout=TIMEOUT) == 0
        terminal.expect(r"\rencrypt  4\.0 MiB in \d+\.\d s *\r?\n")
    finally:
        process.kill()
        process.wait()
        os.close(controller)
    assert talvik.decrypt_bytes(received, PASSWORD) == plain.read_bytes()
    bars = [frame.rstrip() for frame in terminal.text.split("\r") if "[" in frame]
    assert len({squeezed(bar[bar.index("]"):]) for bar in bars}) > 3, bars  # figures changed
    assert len({(bar.index("["), bar.index("]")) for bar in bars}) == 1, bars


@pytest.mark.parametrize(
    "on_terminal",
    [pytest.param(True, id="quiet-on-terminal", marks=pytest.mark.needs_pty),
     pytest.param(False, id="not-a-terminal")],
)
def test_no_progress_when_quiet_or_not_on_a_terminal(tmp_path, password_file, on_terminal):
    plain = tmp_path / "plain.bin"
    plain.write_bytes(os.urandom(MiB))
    args = ["encrypt", plain, tmp_path / "out.tlv", "--password-file", password_file, "--cost", 0]
    if not on_terminal:
        result = run(*args)
        assert (result.returncode, result.stderr) == (0, b"")
        return
    controller, terminal_side = open_terminal()
    process = subprocess.Popen(command(*args, "--quiet"), stdin=subprocess.DEVNULL,
                               stdout=terminal_side, stderr=terminal_side)
    os.close(terminal_side)
    try:
        assert process.wait(timeout=TIMEOUT) == 0
        assert Terminal(controller).read_to_end() == ""
    finally:
        process.kill()
        process.wait()
        os.close(controller)


# Makes the pseudo-terminal on stdin the controlling terminal, where getpass prompts and reads.
_ON_CONTROLLING_TERMINAL = (
    "import fcntl, os, sys, termios; fcntl.ioctl(0, termios.TIOCSCTTY, 0); "
    "os.execv(sys.argv[1], sys.argv[1:])"
)


def spawn_on_terminal(*args: object) -> tuple[subprocess.Popen[bytes], Terminal]:
    """Run talvik with a new pseudo-terminal as its controlling terminal and all its streams."""
    controller, terminal_side = open_terminal()
    process = subprocess.Popen(
        [sys.executable, "-c", _ON_CONTROLLING_TERMINAL, *command(*args)],
        stdin=terminal_side,
        stdout=terminal_side,
        stderr=terminal_side,
        start_new_session=True,
    )
    os.close(terminal_side)
    return process, Terminal(controller)


def finish_on_terminal(process: subprocess.Popen[bytes], terminal: Terminal) -> tuple[int, str]:
    """Wait for the process; its exit status and everything the terminal showed."""
    try:
        code = process.wait(timeout=TIMEOUT)
        return code, terminal.read_to_end()
    finally:
        process.kill()
        process.wait()
        os.close(terminal.fd)


@pytest.mark.needs_pty
@pytest.mark.parametrize("repeated", ["s3cret-pa55phrase", "other-answer"], ids=["same", "differs"])
def test_interactive_hash_prompts_twice_without_echo(repeated):
    process, terminal = spawn_on_terminal("hash", "--cost", 2)
    terminal.expect("New password: ")
    terminal.write("s3cret-pa55phrase\n")
    terminal.expect("Repeat new password: ")
    terminal.write(repeated + "\n")
    code, shown = finish_on_terminal(process, terminal)
    assert "s3cret" not in shown and "other-answer" not in shown
    if repeated == "other-answer":
        assert code == 2
        assert "talvik: error: the passwords do not match" in shown
        return
    assert code == 0
    stored = re.search(r"\$\S+", shown[shown.index("Repeat new password: ") :]).group()
    assert talvik.verify_password("s3cret-pa55phrase", stored, cost=2)


@pytest.mark.needs_pty
def test_ctrl_c_at_the_prompt(tmp_path):
    (tmp_path / "plain.bin").write_bytes(b"plain")
    process, terminal = spawn_on_terminal("encrypt", tmp_path / "plain.bin", tmp_path / "out")
    prompt = f"New password for '{tmp_path / 'out'}': "
    terminal.expect(re.escape(prompt))
    terminal.write("\x03")  # the terminal turns it into SIGINT for the foreground process
    code, shown = finish_on_terminal(process, terminal)
    assert code == -signal.SIGINT
    outcome = f"'{tmp_path / 'out'}' was not created"
    assert shown.endswith(prompt + f"\r\ntalvik: interrupted; {outcome}\r\n")
    assert sorted(os.listdir(tmp_path)) == ["plain.bin"]


def test_calibrate_prints_table_and_closest_pick():
    target_ms = 5
    result = run("calibrate", "--target-ms", target_ms)
    assert result.returncode == 0, result.stderr
    header, *rows, pick = result.stdout.decode().splitlines()
    assert header.split() == ["cost", "ms"]
    table = [(int(cost), float(ms)) for cost, ms in (row.split() for row in rows)]
    assert [cost for cost, _ in table] == list(range(len(table)))
    # Measuring stops at the first cost beyond four times the target, and not before it.
    assert all(ms <= 4 * target_ms for _, ms in table[:-1])
    assert table[-1][1] > 4 * target_ms
    best_cost, best_ms = min(table, key=lambda row: abs(row[1] - target_ms))
    picked = re.fullmatch(r"pick: cost (\d+) \((\d+\.\d) ms per hash, target 5 ms\)", pick)
    assert picked, pick
    assert int(picked[1]) == best_cost
    assert float(picked[2]) == pytest.approx(best_ms, abs=0.06)


def test_measure_costs_stops_after_passing_four_times_the_target():
    # A machine on which cost c takes 2^c / 100 ms.
    table = list(measure_costs(250, time_ms=lambda cost: 2**cost / 100))
    assert [cost for cost, _ in table] == list(range(18))  # 2^16 / 100 = 655 ms; 2^17: 1311 ms
    assert pick_cost(table, 250) == (15, 327.68)  # 77.7 ms off, against 86.2 for cost 14
    assert pick_cost([(3, 10.0), (4, 30.0)], 20) == (3, 10.0)  # a tie goes to the lower cost


def squeezed(text: str) -> str:
    """`text` with every run of spaces made one: the fields' padding aside."""
    return re.sub(" +", " ", text).strip()


@pytest.mark.parametrize(
    ("done", "total", "fraction", "counts"),
    [
        (MiB, 4 * MiB, 0.25, "25% 1.0 MiB / 4.0 MiB 1.0 MiB/s 0:03 left"),
        (4 * MiB, 4 * MiB, 1.0, "100% 4.0 MiB / 4.0 MiB 1.0 MiB/s 0:00 left"),
        (0, 0, 1.0, "100% 0 B / 0 B --/s --:-- left"),
    ],
    ids=["quarter", "done", "empty"],
)
def test_render_progress_with_known_total(done, total, fraction, counts):
    line = render_progress("encrypt", done, total, MiB if done else 0, width=99)
    bar = re.fullmatch(r"encrypt  \[(#*)(\.*)\]  (.*)", line)
    assert bar, line
    assert squeezed(bar[3]) == counts
    assert len(line) == 99
    filled, width = len(bar[1]), len(bar[1]) + len(bar[2])
    assert filled == int(fraction * width)


def test_render_progress_keeps_the_bar_in_place():
    GiB = 1 << 30
    lines = [
        render_progress("decrypt", done, 5 * GiB, rate, width=99)
        for done, rate in [(0, 0), (5, 1), (1536, MiB), (900 * MiB, 300 * MiB),
                           (4 * GiB + 1, 1023 * MiB), (5 * GiB, 5), (GiB, 1)]
    ]
    assert {len(line) for line in lines} == {99}, lines
    assert len({(line.index("["), line.index("]")) for line in lines}) == 1, lines
    assert lines[-1].endswith("99:59:59 left")  # a time too long to show is capped


@pytest.mark.parametrize(
    ("total", "width", "expected"),
    [
        (None, 99, "encrypt  1.5 KiB  1.0 MiB/s"),
        (3072, 70, "encrypt 50% 1.5 KiB / 3.0 KiB 1.0 MiB/s 0:00 left"),
        (3072, 20, "encrypt 50% 1.5"),
    ],
    ids=["unknown-total", "no-room-for-bar", "cut-to-width"],
)
def test_render_progress_without_bar(total, width, expected):
    line = render_progress("encrypt", 1536, total, MiB, width=width)
    assert len(line) <= width
    assert (line if total is None else squeezed(line)) == expected


def test_progress_line_measures_the_rate_from_the_first_bytes_seen():
    ticks = iter([0.0, 0.5, 3.0, 4.0, 5.0])
    stream = io.StringIO()
    line = ProgressLine(stream, "decrypt", 4 * MiB, "deriving key...", clock=lambda: next(ticks))
    line.update(0)  # 0.5 s: the key is being derived
    line.update(1000)  # 3 s: the header alone; no rate can be told yet
    line.update(1000 + MiB)  # 4 s: one MiB more in one second
    line.finish(4 * MiB)  # 5 s
    frames = [frame.rstrip() for frame in stream.getvalue().split("\r")[1:]]
    assert frames[0] == "decrypt  deriving key..."
    assert squeezed(frames[1]).endswith("] 0% 1000 B / 4.0 MiB --/s --:-- left")
    assert squeezed(frames[2]).endswith("] 25% 1.0 MiB / 4.0 MiB 1.0 MiB/s 0:03 left")
    assert frames[3] == "decrypt  4.0 MiB in 5.0 s"
    assert stream.getvalue().endswith("\n")


class _InterruptedAfter(io.StringIO):
    """A terminal where Ctrl-C arrives just after write number `count` has reached it."""

    def __init__(self, count: int) -> None:
        super().__init__()
        self.writes_left = count

    def write(self, text: str) -> int:
        written = super().write(text)
        self.writes_left -= 1
        if self.writes_left == 0:
            raise KeyboardInterrupt
        return written


@pytest.mark.parametrize(
    "interrupted_write", [1, 2, 3, 4],
    ids=["waiting-note", "redraw", "summary", "summary-line-end"],
)
def test_interrupt_just_after_a_draw_still_ends_the_line(monkeypatch, interrupted_write):
    """Whatever the progress line was writing when the signal came, the message that follows
    starts on a line of its own."""
    stream = _InterruptedAfter(interrupted_write)
    monkeypatch.setattr(sys, "stderr", stream)
    monkeypatch.setattr(job, "_stderr_is_terminal", lambda: True)
    command = types.SimpleNamespace(label="decrypt", args=None)

    def call(report):
        report(0, MiB)
        report(MiB, MiB)

    with pytest.raises(KeyboardInterrupt):
        source = types.SimpleNamespace(fd=-1)  # no terminal: the input is not typed
        job.run_with_progress(command, call, source, None, MiB, "deriving key...", quiet=False)
    shown = stream.getvalue()
    assert "decrypt  deriving key..." in shown
    assert shown.endswith("\n") or re.search(r"\r *\r$", shown), shown  # ended, or cleared

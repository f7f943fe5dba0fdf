"""The talvik command in shell pipelines: '-', /dev/stdin and /dev/stdout, pipes and terminals.

Commands run under bash in a new session, so they have no controlling terminal: a password that
is not in a file can then only come from standard input, which is what the refusals are about.
"""

import contextlib
import os
import pathlib
import select
import shutil
import signal
import subprocess
import sys
import threading

import pytest

import talvik
from test_cli import MiB, PASSWORD, SCRIPT, TIMEOUT, Terminal, command, open_terminal

DATA_SIZE = 3 * MiB + 12345  # four chunks of --io-buf-mb 1, the last one short
PASSWORD_OPTIONS = "--password-file pw.txt --io-buf-mb 1"


def shell(script: str, cwd: pathlib.Path, **options) -> subprocess.CompletedProcess[bytes]:
    """Run `script` under bash in `cwd` with talvik on PATH and no controlling terminal."""
    if os.name != "posix" or shutil.which("bash") is None:
        pytest.skip("runs a bash script: no POSIX shell on this system")
    environment = {**os.environ, "PATH": f"{SCRIPT.parent}:{os.environ['PATH']}"}
    return subprocess.run(
        ["bash", "-c", f"set -o pipefail; {script}"], cwd=cwd, env=environment,
        capture_output=True, timeout=TIMEOUT, start_new_session=True, **options,
    )


def one_error_line(stderr: bytes, fragment: str) -> None:
    text = stderr.decode()
    assert text.count("\n") == 1 and text.startswith("talvik: error: "), text
    assert fragment in text, text


@pytest.fixture
def sandbox(tmp_path: pathlib.Path) -> tuple[pathlib.Path, bytes]:
    """A directory with pw.txt, plain.bin and its container sealed.tlv."""
    data = os.urandom(DATA_SIZE)
    (tmp_path / "pw.txt").write_text(PASSWORD + "\n")
    (tmp_path / "plain.bin").write_bytes(data)
    talvik.encrypt_file(str(tmp_path / "plain.bin"), str(tmp_path / "sealed.tlv"), PASSWORD,
                        cost=1)
    return tmp_path, data


@pytest.mark.parametrize(
    ("script", "before"),
    [
        (f"cat plain.bin | talvik encrypt - new.tlv --cost 1 {PASSWORD_OPTIONS}"
         f" && talvik decrypt new.tlv out {PASSWORD_OPTIONS}", b""),
        (f"talvik decrypt sealed.tlv - {PASSWORD_OPTIONS} | cat > out", b""),
        (f"cat sealed.tlv | talvik decrypt - out {PASSWORD_OPTIONS}", b""),
        (f"talvik decrypt sealed.tlv /dev/stdout {PASSWORD_OPTIONS} > out", b""),
        (f"talvik decrypt sealed.tlv /dev/stdout {PASSWORD_OPTIONS} >> out", b"earlier lines\n"),
        (f"talvik decrypt sealed.tlv - {PASSWORD_OPTIONS} >> out", b"earlier lines\n"),
        (f"cat plain.bin | talvik encrypt - - --cost 1 {PASSWORD_OPTIONS}"
         f" | talvik decrypt /dev/stdin /dev/fd/1 {PASSWORD_OPTIONS} | cat > out", b""),
        (f"talvik decrypt <(cat sealed.tlv) out {PASSWORD_OPTIONS}", b""),
    ],
    ids=[
        "encrypt-from-pipe",
        "decrypt-into-pipe",
        "decrypt-from-pipe",
        "decrypt-to-dev-stdout",
        "append-through-dev-stdout",
        "append-through-dash",
        "encrypt-into-pipe-decrypt-from-it",
        "process-substitution",
    ],
)
def test_round_trip_through_pipelines(sandbox, script, before):
    directory, data = sandbox
    if before:
        (directory / "out").write_bytes(before)
    result = shell(script, directory)
    assert (result.returncode, result.stderr) == (0, b"")
    assert (directory / "out").read_bytes() == before + data


@pytest.mark.parametrize(
    ("script", "stdin_kind"),
    [
        ("talvik encrypt - out.tlv", "pipe"),
        ("talvik encrypt /dev/stdin out.tlv", "pipe"),
        ("talvik encrypt /dev/fd/0 out.tlv", "pipe"),
        ("talvik encrypt plain.bin out.tlv", "file"),
        ("talvik decrypt - out.bin", "pipe"),
        ("talvik decrypt sealed.tlv out.bin", "file"),
        ("talvik encrypt - out.tlv --password-file /dev/stdin", "pipe"),
    ],
    ids=["dash", "dev-stdin", "dev-fd-0", "same-file-as-stdin", "decrypt-dash",
         "decrypt-same-file", "password-file-is-stdin"],
)
def test_password_never_comes_from_the_data(sandbox, script, stdin_kind):
    """Standard input is the data: the command refuses before reading any of it."""
    directory, _ = sandbox
    if stdin_kind == "file":
        # Redirected from the very file named as IN.
        stdin = open(directory / script.split()[2], "rb")  # noqa: SIM115
        read_end = stdin.fileno()
    else:
        read_end, write_end = os.pipe()
        os.write(write_end, b"first line, not a password\n" + b"x" * 1000)
        os.close(write_end)
        stdin = os.fdopen(read_end, "rb")
    with stdin:
        result = shell(script, directory, stdin=stdin)
        if stdin_kind == "file":
            unread = os.lseek(read_end, 0, os.SEEK_CUR) == 0
        else:
            unread = stdin.read().startswith(b"first line, not a password\n")
    assert result.returncode == 2
    one_error_line(result.stderr, "standard input")
    assert unread
    assert not list(directory.glob("out*"))


# Makes the pseudo-terminal on stderr the controlling terminal; stdin stays a pipe.
_TERMINAL_ON_STDERR = (
    "import fcntl, os, sys, termios; fcntl.ioctl(2, termios.TIOCSCTTY, 0); "
    "os.execv(sys.argv[1], sys.argv[1:])"
)


def test_password_for_data_on_stdin_is_asked_on_the_terminal(tmp_path):
    data = os.urandom(MiB + 7)
    controller, terminal_side = open_terminal()
    with subprocess.Popen(
        [sys.executable, "-c", _TERMINAL_ON_STDERR,
         *command("encrypt", "-", tmp_path / "out.tlv", "--cost", 1)],
        stdin=subprocess.PIPE, stdout=terminal_side, stderr=terminal_side,
        start_new_session=True,
    ) as process:
        os.close(terminal_side)
        terminal = Terminal(controller)
        try:
            terminal.expect("New password for '.*out.tlv': ")
            terminal.write(PASSWORD + "\n")
            terminal.expect("Repeat new password for '.*out.tlv': ")
            terminal.write(PASSWORD + "\n")
            process.communicate(data, timeout=TIMEOUT)
            assert process.returncode == 0, terminal.read_to_end()
        finally:
            process.kill()
            os.close(controller)
    assert talvik.decrypt_bytes((tmp_path / "out.tlv").read_bytes(), PASSWORD) == data


@pytest.mark.parametrize(
    ("args", "code", "shown"),
    [
        (["encrypt", "plain.bin", "-", "--cost", 1], 2, None),
        (["decrypt", "sealed.tlv", "-"], 2, None),
        (["decrypt", "sealed.tlv", "/dev/stdout"], 2, None),
        (["decrypt", "text.tlv", "-"], 0, "two lines of text\r\nwith ä tab\there\r\n"),
    ],
    ids=["container", "binary-plaintext", "binary-dev-stdout", "text-plaintext"],
)
def test_terminal_as_output(sandbox, args, code, shown):
    directory, _ = sandbox
    (directory / "text.tlv").write_bytes(
        talvik.encrypt_bytes("two lines of text\nwith ä tab\there\n".encode(), PASSWORD, cost=1)
    )
    controller, terminal_side = open_terminal()
    result = subprocess.run(
        command(*args, "--password-file", "pw.txt"), cwd=directory, stdin=subprocess.DEVNULL,
        stdout=terminal_side, stderr=subprocess.PIPE, timeout=TIMEOUT,
    )
    os.close(terminal_side)
    try:
        on_terminal = Terminal(controller).read_to_end()
    finally:
        os.close(controller)
    assert result.returncode == code, result.stderr
    if shown is None:
        one_error_line(result.stderr, "is a terminal")
        assert f"talvik {args[0]} IN - > FILE" in result.stderr.decode()
        assert on_terminal == ""
    else:
        assert (result.stderr, on_terminal) == (b"", shown)


@pytest.mark.parametrize(
    ("script", "fragment"),
    [
        pytest.param(f"talvik decrypt sealed.tlv - {PASSWORD_OPTIONS} > /dev/full",
                     "cannot write '-': No space left on device", marks=pytest.mark.needs_dev_full),
        pytest.param(f"talvik decrypt sealed.tlv /dev/full {PASSWORD_OPTIONS}",
                     "cannot write '/dev/full': No space left on device",
                     marks=pytest.mark.needs_dev_full),
    ],
    ids=["stdout-full", "device-full"],
)
def test_stream_failing_part_way(sandbox, script, fragment):
    directory, _ = sandbox
    result = shell(f"{script}; exit ${{PIPESTATUS[0]}}", directory)
    assert result.returncode == 5
    one_error_line(result.stderr, fragment)


@pytest.mark.needs_fifo
def test_output_to_a_named_pipe_waits_for_its_reader(sandbox):
    directory, data = sandbox
    os.mkfifo(directory / "fifo")
    result = shell(f"talvik decrypt sealed.tlv fifo {PASSWORD_OPTIONS} & cat fifo > out; wait $!",
                   directory)
    assert (result.returncode, result.stderr) == (0, b"")
    assert (directory / "out").read_bytes() == data
    assert (directory / "fifo").exists()


@pytest.mark.needs_fifo
@pytest.mark.needs_signal("SIGTERM")
def test_interrupted_stream_says_its_output_is_incomplete(sandbox):
    directory, _ = sandbox
    os.mkfifo(directory / "fifo")
    with subprocess.Popen(
        command("decrypt", "sealed.tlv", "fifo", "--password-file", "pw.txt"), cwd=directory,
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    ) as process:
        reader = os.open(directory / "fifo", os.O_RDONLY | os.O_NONBLOCK)
        try:
            # Once data arrives the command is writing, and the rest waits for this reader.
            assert select.select([reader], [], [], TIMEOUT)[0], "nothing was written"
            assert os.read(reader, 1000)
            process.send_signal(signal.SIGTERM)
            _, stderr = process.communicate(timeout=TIMEOUT)
        finally:
            process.kill()
            os.close(reader)
    assert process.returncode == -signal.SIGTERM
    assert stderr == b"talvik: interrupted; what was written to 'fifo' is incomplete\n"



def container_asking_for(cost: int, salt_length: int) -> bytes:
    """A container whose header records `cost` and a salt of `salt_length` characters."""
    made = talvik.encrypt_bytes(b"payload", PASSWORD, cost=0)
    salt_end = 10 + int.from_bytes(made[8:10], "little")
    return (made[:8] + salt_length.to_bytes(2, "little") + b"a" * salt_length
            + cost.to_bytes(2, "little") + made[salt_end + 2 :])


@pytest.mark.parametrize(
    ("cost", "salt_length", "options", "source"),
    [
        (25, 16, [], "hostile.tlv"),
        (25, 16, [], "-"),
        (23, 16, [], "hostile.tlv"),
        (12, 65535, [], "hostile.tlv"),
        (12, 65535, [], "-"),
        (22, 16, ["--max-cost", 21], "hostile.tlv"),
    ],
    ids=["cost-25", "cost-25-from-pipe", "cost-23", "long-salt", "long-salt-from-pipe",
         "lowered-limit"],
)
def test_container_asking_for_too_much_work_is_refused(tmp_path, cost, salt_length, options,
                                                       source):
    """Refused from the header alone: the work it asks for would take minutes to days."""
    (tmp_path / "pw.txt").write_text(PASSWORD + "\n")
    (tmp_path / "hostile.tlv").write_bytes(container_asking_for(cost, salt_length))
    result = shell(f"cat hostile.tlv | talvik decrypt {source} out --password-file pw.txt "
                   + " ".join(map(str, options)), tmp_path)
    assert result.returncode == 4
    limit = options[1] if options else 22
    one_error_line(result.stderr, f"'{source}' asks for cost {cost} with a {salt_length}-byte "
                                  f"salt, more work than --max-cost {limit} allows")
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    ("cost", "salt_length", "options"),
    [
        (22, 16, []),  # the header of `talvik encrypt --cost 22`
        (25, 16, ["--max-cost", 25]),
        (12, 65535, ["--max-cost", 30]),
    ],
    ids=["cost-22-by-default", "cost-25-raised-limit", "long-salt-raised-limit"],
)
def test_container_within_the_limit_goes_on_to_derive_its_key(tmp_path, cost, salt_length,
                                                              options):
    (tmp_path / "pw.txt").write_text(PASSWORD + "\n")
    (tmp_path / "sealed.tlv").write_bytes(container_asking_for(cost, salt_length))
    controller, terminal_side = open_terminal()
    process = subprocess.Popen(
        command("decrypt", "sealed.tlv", "out", "--password-file", "pw.txt", *options),
        cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=terminal_side,
    )
    os.close(terminal_side)
    terminal = Terminal(controller)
    try:
        terminal.expect(rf"decrypt  deriving key \(cost {cost}\)\.\.\.")
        process.send_signal(signal.SIGINT)  # minutes of work ahead: not waited for
        assert process.wait(timeout=TIMEOUT) == -signal.SIGINT
        shown = terminal.read_to_end()
    finally:
        process.kill()
        process.wait()
        os.close(controller)
    # The progress line is cleared, and the message takes its place.
    note = f"decrypt  deriving key (cost {cost})..."
    assert shown.endswith(f"\r{note}\r{' ' * len(note)}\rtalvik: interrupted; 'out' was not created\r\n")


@pytest.mark.slow
def test_container_of_cost_22_is_decrypted_by_default(tmp_path):
    """Two hashes at cost 22 to encrypt, two to decrypt: minutes."""
    (tmp_path / "pw.txt").write_text(PASSWORD + "\n")
    (tmp_path / "plain.bin").write_bytes(b"kept at cost 22")
    options = "--password-file pw.txt --quiet"
    result = shell(f"talvik encrypt plain.bin sealed.tlv --cost 22 {options} && "
                   f"talvik decrypt sealed.tlv out {options}", tmp_path)
    assert (result.returncode, result.stderr) == (0, b"")
    assert (tmp_path / "out").read_bytes() == b"kept at cost 22"


@pytest.mark.parametrize(
    ("script", "kept"),
    [
        (f"talvik encrypt plain.bin - --cost 1 {PASSWORD_OPTIONS} >> plain.bin", "plain.bin"),
        (f"talvik decrypt sealed.tlv - {PASSWORD_OPTIONS} >> sealed.tlv", "sealed.tlv"),
        (f"talvik encrypt plain.bin /dev/fd/3 --cost 1 {PASSWORD_OPTIONS} 3<>plain.bin",
         "plain.bin"),
        (f"mkfifo ff; talvik encrypt ff ff --cost 1 {PASSWORD_OPTIONS}", None),
    ],
    ids=["stdout-appends-to-input", "stdout-appends-to-container", "descriptor-on-input",
         "one-fifo-both-ends"],
)
def test_input_reached_again_through_a_descriptor_is_refused(sandbox, script, kept):
    directory, _ = sandbox
    before = (directory / kept).read_bytes() if kept else None
    result = shell(script, directory)
    assert result.returncode == 2, result.stderr
    one_error_line(result.stderr, "are the same file")
    if kept:
        assert (directory / kept).read_bytes() == before


def test_read_failure_names_the_input_and_its_cause(tmp_path):
    (tmp_path / "pw.txt").write_text(PASSWORD + "\n")
    result = shell(f"talvik encrypt /proc/self/mem out --cost 0 {PASSWORD_OPTIONS}", tmp_path)
    assert result.returncode == 5
    one_error_line(result.stderr, "cannot read '/proc/self/mem': Input/output error")
    assert os.listdir(tmp_path) == ["pw.txt"]


def test_prompt_comes_as_soon_as_the_header_has_arrived(sandbox):
    directory, data = sandbox
    controller, terminal_side = open_terminal()
    with subprocess.Popen(
        [sys.executable, "-c", _TERMINAL_ON_STDERR, *command("decrypt", "-", "out")],
        cwd=directory, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=terminal_side,
        start_new_session=True,
    ) as process:
        os.close(terminal_side)
        terminal = Terminal(controller)
        def produce() -> None:  # then the stream stays open, as a producer that pauses
            process.stdin.write((directory / "sealed.tlv").read_bytes())
            process.stdin.flush()

        producer = threading.Thread(target=produce, daemon=True)
        try:
            producer.start()
            # The stream stays open until the prompt has come: it comes with the header.
            terminal.expect("Password for decrypting standard input: ")
            terminal.write(PASSWORD + "\n")
            producer.join(timeout=TIMEOUT)
            process.stdin.close()
            assert process.wait(timeout=TIMEOUT) == 0, terminal.read_to_end()
        finally:
            process.kill()
            os.close(controller)
    assert (directory / "out").read_bytes() == data


@pytest.mark.needs_root  # mounts a small file system
@pytest.mark.needs_command("mount")
def test_full_disk_is_reported_while_the_producer_pauses(tmp_path):
    mount = tmp_path / "small"
    mount.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", mount], check=True)
    try:
        (tmp_path / "pw.txt").write_text(PASSWORD + "\n")
        with subprocess.Popen(
            command("encrypt", "-", "small/out", "--cost", 0, *PASSWORD_OPTIONS.split()),
            cwd=tmp_path, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        ) as process:
            def produce() -> None:  # twice the room; the pipe then stays open, silent
                with contextlib.suppress(BrokenPipeError, ValueError):
                    process.stdin.write(bytes(16 * MiB))
                    process.stdin.flush()

            producer = threading.Thread(target=produce, daemon=True)
            try:
                producer.start()
                # The producer never closes the stream: a failure that waited for it never ends.
                returncode = process.wait(timeout=TIMEOUT)
                stderr = process.stderr.read()
            finally:
                process.kill()
    finally:
        subprocess.run(["umount", "-l", mount], check=True)
    assert returncode == 5
    one_error_line(stderr, "No space left on device")

"""The talvik command under a demanding user: modes and permissions of what it writes, links,
long names, signals, full disks, malformed hashes, and the prompt."""

import os
import pathlib
import shutil
import signal
import subprocess

import pytest

import talvik
from test_cli import (
    PASSWORD,
    TIMEOUT,
    WITHOUT_TERMINAL,
    assert_failed,
    command,
    finish_on_terminal,
    pending_files,
    snapshot,
    spawn_on_terminal,
    wait_until,
)
from test_cli_streams import shell
from textmode import as_written

# Root meets file modes as their owner does once these capabilities are gone.
WITHOUT_OVERRIDE = ["setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner"]
NEEDS_SETPRIV = [pytest.mark.needs_root, pytest.mark.needs_command("setpriv")]


def run_in(directory: pathlib.Path, *args: object, prefix: tuple[str, ...] = (),
           stdin: bytes = b"") -> subprocess.CompletedProcess[bytes]:
    return subprocess.run([*prefix, *command(*args)], cwd=directory, input=stdin,
                          capture_output=True, timeout=TIMEOUT, umask=0o022)


@pytest.fixture
def files(tmp_path: pathlib.Path) -> pathlib.Path:
    """pw.txt, plain.bin and its container sealed.tlv."""
    (tmp_path / "pw.txt").write_text(PASSWORD + "\n")
    (tmp_path / "plain.bin").write_bytes(b"plain text\n" * 100)
    (tmp_path / "sealed.tlv").write_bytes(
        talvik.encrypt_bytes(b"plain text\n" * 100, PASSWORD, cost=0)
    )
    return tmp_path


def encrypt_or_decrypt(operation: str, output: str, *options: object) -> list[object]:
    source = "plain.bin" if operation == "encrypt" else "sealed.tlv"
    cost = ["--cost", 0] if operation == "encrypt" else []
    return [operation, source, output, "--password-file", "pw.txt", *cost, *options]


@pytest.mark.parametrize(
    ("operation", "existing", "output", "expected"),
    [
        ("decrypt", None, "target", 0o600),
        ("decrypt", 0o640, "target", 0o640),
        ("decrypt", 0o604, "target", 0o604),
        ("decrypt", 0o640, "link", 0o640),
        ("encrypt", None, "target", 0o644),
        ("encrypt", 0o600, "target", 0o600),
    ],
    ids=["new-plaintext-private", "replaced-keeps-mode", "replaced-keeps-wider-mode",
         "replaced-through-symlink", "new-container-umask", "replaced-container-keeps-mode"],
)
@pytest.mark.needs_posix("file modes")
def test_mode_of_the_output(files, operation, existing, output, expected):
    target = files / "target"
    if existing is not None:
        target.write_bytes(b"earlier")
        target.chmod(existing)
    (files / "link").symlink_to("target")
    result = run_in(files, *encrypt_or_decrypt(operation, output, "--force"))
    assert result.returncode == 0, result.stderr
    assert target.stat().st_mode & 0o7777 == expected
    assert (files / "link").is_symlink()


@pytest.mark.needs_root  # gives a file to another user
def test_replaced_output_keeps_its_owner(files):
    target = files / "theirs.txt"
    target.write_bytes(b"earlier")
    target.chmod(0o600)
    os.chown(target, 4321, 4321)
    result = run_in(files, *encrypt_or_decrypt("decrypt", "theirs.txt", "--force"))
    assert result.returncode == 0, result.stderr
    info = target.stat()
    assert (info.st_uid, info.st_gid, info.st_mode & 0o7777) == (4321, 4321, 0o600)
    assert target.read_bytes() == b"plain text\n" * 100


@pytest.mark.needs_root
@pytest.mark.needs_command("setpriv")
@pytest.mark.parametrize("operation", ["encrypt", "decrypt"])
@pytest.mark.parametrize("force", [False, True], ids=["refused", "forced"])
def test_read_only_output_needs_force(files, operation, force):
    target = files / "read-only"
    target.write_bytes(b"earlier")
    target.chmod(0o444)
    options = ["--force"] if force else []
    result = run_in(files, *encrypt_or_decrypt(operation, "read-only", *options),
                    prefix=tuple(WITHOUT_OVERRIDE))
    if not force:
        assert_failed(result, 2, "'read-only' exists (use --force to replace it)")
        assert target.read_bytes() == b"earlier"
        return
    assert result.returncode == 0, result.stderr
    assert target.read_bytes() != b"earlier"
    assert target.stat().st_mode & 0o7777 == 0o444


def make_loop(directory: pathlib.Path) -> None:
    (directory / "loop-a").symlink_to("loop-b")
    (directory / "loop-b").symlink_to("loop-a")


def make_dangling_chain(directory: pathlib.Path) -> None:
    (directory / "first").symlink_to("second")
    (directory / "second").symlink_to("missing/nowhere")


@pytest.mark.parametrize(
    ("make", "output", "prefix", "fragment"),
    [
        (make_loop, "loop-a", (), "cannot write 'loop-a': Too many levels of symbolic links"),
        (make_dangling_chain, "first", (), "cannot write 'first': No such file or directory"),
        (None, "x" * 256, (), "File name too long"),
        (None, "new/", (), "cannot write 'new/': Not a directory"),
        (None, "plain.bin/out", (), "cannot write 'plain.bin/out': Not a directory"),
        pytest.param(None, "read-only-dir/out", tuple(WITHOUT_OVERRIDE),
                     "cannot write 'read-only-dir/out': Permission denied", marks=NEEDS_SETPRIV),
    ],
    ids=["symlink-loop", "dangling-chain", "name-too-long", "trailing-slash", "parent-is-file",
         "directory-not-writable"],
)
@pytest.mark.parametrize("operation", ["encrypt", "decrypt"])
@pytest.mark.needs_posix("POSIX error messages")
def test_unusable_output_is_one_line_and_leaves_nothing(files, make, output, prefix, fragment,
                                                        operation):
    if make is not None:
        make(files)
    (files / "read-only-dir").mkdir(mode=0o555)
    before = snapshot(files)
    result = run_in(files, *encrypt_or_decrypt(operation, output), prefix=prefix)
    assert_failed(result, 5, fragment)
    assert snapshot(files) == before


def test_longest_name_of_multibyte_characters_works(files):
    name = "\N{MUSICAL SYMBOL G CLEF}" * 63 + "abc"  # four bytes a character: 255 bytes
    assert len(os.fsencode(name)) == 255
    result = run_in(files, *encrypt_or_decrypt("decrypt", name))
    assert result.returncode == 0, result.stderr
    assert (files / name).read_bytes() == b"plain text\n" * 100
    assert not pending_files(files)


@pytest.mark.skipif(shutil.which("unshare") is None, reason="mounts a small file system")
@pytest.mark.parametrize("operation", ["encrypt", "decrypt"])
def test_full_disk_is_named(files, operation):
    big = os.urandom(3 << 20)
    (files / "plain.bin").write_bytes(big)
    (files / "sealed.tlv").write_bytes(talvik.encrypt_bytes(big, PASSWORD, cost=0))
    (files / "small").mkdir()
    probe = subprocess.run(["unshare", "-m", "mount", "-t", "tmpfs", "tmpfs", str(files / "small")],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip("cannot mount a file system here")
    args = " ".join(map(str, command(*encrypt_or_decrypt(operation, "small/out"))))
    result = shell(f"unshare -m sh -c 'mount -t tmpfs -o size=1m tmpfs small && {args}; "
                   "status=$?; ls -A small; exit $status'", files)
    assert result.returncode == 5, result.stderr
    assert result.stderr.decode().strip() == (
        "talvik: error: cannot write 'small/out': No space left on device"
    )
    assert result.stdout == b""  # nothing was left in the full file system


@pytest.mark.parametrize(
    "script",
    [
        "talvik hash --cost 2 --password-file pw.txt > /dev/full",
        "talvik verify --hash-file good.hash --cost 2 --password-file pw.txt > /dev/full",
        "talvik verify --hash-file good.hash --cost 3 --password-file pw.txt > /dev/full",
        "talvik calibrate --target-ms 1 > /dev/full",
    ],
    ids=["hash", "verify-match", "verify-no-match", "calibrate"],
)
@pytest.mark.needs_dev_full
def test_own_output_to_a_full_device(files, script):
    (files / "good.hash").write_text(talvik.hash_password(PASSWORD, cost=2) + "\n")
    result = shell(script, files)
    assert result.returncode == 5
    assert result.stderr == (
        b"talvik: error: cannot write to standard output: No space left on device\n"
    )


@pytest.mark.parametrize(
    ("args", "stdin", "code", "said"),
    [
        (["--hash-file", "good.hash", "--password-file", "pw.txt"], b"", 0, b"match\n"),
        (["--hash-file", "good.hash"], PASSWORD.encode() + b"\n", 0, b"match\n"),
        (["--hash-file", "-", "--password-file", "pw.txt"], b"good", 0, b"match\n"),
        (["--hash-file", "bom.hash", "--password-file", "pw.txt"], b"", 0, b"match\n"),
        (["--hash-file", "good.hash", "--password-file", "other-pw.txt"], b"", 1, b"no match\n"),
        (["--hash-file", "-"], b"good", 2, b"standard input carries the hash string"),
        (["--hash-file", "missing.hash", "--password-file", "pw.txt"], b"", 5,
         b"cannot read 'missing.hash': No such file or directory"),
        (["--hash-file", "good.hash", "$x$/$y", "--password-file", "pw.txt"], b"", 2,
         b"give either HASH or --hash-file PATH"),
        (["--password-file", "pw.txt"], b"", 2, b"give either HASH or --hash-file PATH"),
    ],
    ids=["file", "file-password-on-stdin", "stdin", "byte-order-mark", "no-match",
         "stdin-needs-password-file", "missing-file", "both", "neither"],
)
def test_hash_file(files, args, stdin, code, said):
    stored = talvik.hash_password(PASSWORD, cost=2)
    (files / "good.hash").write_text(stored + "\n")
    (files / "bom.hash").write_bytes(b"\xef\xbb\xbf" + stored.encode() + b"\r\n")
    (files / "other-pw.txt").write_text(PASSWORD + "!\n")
    if stdin == b"good":
        stdin = stored.encode() + b"\n"
    result = subprocess.run(command("verify", *args, "--cost", 2), cwd=files, input=stdin,
                            capture_output=True, timeout=TIMEOUT, **WITHOUT_TERMINAL)
    if code in (0, 1):
        assert (result.returncode, result.stdout, result.stderr) == (code, as_written(said), b"")
    else:
        assert_failed(result, code, said.decode())


def cpu_seconds(pid: int) -> float:
    """The processor time a process has used so far."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.needs_proc
@pytest.mark.needs_signal("SIGINT", "SIGQUIT", "SIGTERM", "SIGHUP")
@pytest.mark.parametrize(
    ("args", "signame"),
    [
        (["hash", "--cost", 26], "SIGINT"),
        (["hash", "--cost", 26], "SIGQUIT"),
        (["verify", "--hash-file", "good.hash", "--cost", 26], "SIGTERM"),
        (["verify", "--hash-file", "good.hash", "--cost", 26], "SIGHUP"),
        # Calibrating hashes at one cost after another, seeing signals between them at least.
        (["calibrate", "--target-ms", 60000], "SIGHUP"),
    ],
    ids=["hash-sigint", "hash-sigquit", "verify-sigterm", "verify-sighup", "calibrate-sighup"],
)
def test_hashing_stops_on_a_signal(files, args, signame):
    (files / "good.hash").write_text(talvik.hash_password(PASSWORD, cost=0) + "\n")
    password = ["--password-file", "pw.txt"] if args[0] != "calibrate" else []
    with subprocess.Popen(command(*args, *password), cwd=files, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        try:
            # Cost 26, or calibrating towards a minute: the hash runs far longer than this waits.
            wait_until(lambda: cpu_seconds(process.pid) > 0.5, "the hash to be under way")
            process.send_signal(getattr(signal, signame))
            _, stderr = process.communicate(timeout=10)
        finally:
            process.kill()
    assert process.returncode == -getattr(signal, signame)
    assert stderr == b"talvik: interrupted\n"


@pytest.mark.needs_fifo
@pytest.mark.needs_signal("SIGKILL")
def test_a_killed_run_leaves_nothing_and_the_next_one_works(files, tmp_path):
    source = tmp_path / "stream"
    os.mkfifo(source)
    process = subprocess.Popen(
        command("encrypt", source, files / "out.tlv", "--password-file", files / "pw.txt",
                "--cost", 0, "--io-buf-mb", 1),
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    writer = os.open(source, os.O_RDWR)
    try:
        os.write(writer, os.urandom(1 << 20))
        wait_until(lambda: any(p.stat().st_size >= 1 << 20 for p in pending_files(files)),
                   "the first chunk to be written")
        process.send_signal(signal.SIGKILL)
        process.wait(timeout=TIMEOUT)
    finally:
        process.kill()
        process.wait()
        os.close(writer)
    assert not pending_files(files)  # the pending output never had a name
    result = run_in(files, *encrypt_or_decrypt("encrypt", "out.tlv"))
    assert result.returncode == 0, result.stderr
    assert not pending_files(files)


@pytest.mark.parametrize(
    ("typed", "shown"),
    [
        ("\x04", "New password: \r\ntalvik: error: no password given\r\n"),
        ("\n", "New password: \r\ntalvik: error: the password is empty\r\n"),
    ],
    ids=["ctrl-d", "empty"],
)
def test_prompt_refusals_start_a_new_line(typed, shown):
    process, terminal = spawn_on_terminal("hash", "--cost", 0)
    terminal.expect("New password: ")
    terminal.write(typed)
    code, everything = finish_on_terminal(process, terminal)
    assert code == 2
    assert everything == shown  # and the empty password was not asked for twice

"""PendingOutput and is_stream: the one way both the package and the command line replace files."""

import errno
import os
import pathlib
import socket
import stat
import subprocess
import sys
import textwrap

import pytest

from talvik._output import TEMPORARY_SUFFIX, PendingOutput, is_stream

# Root meets file modes as their owner does once these capabilities are gone.
WITHOUT_OVERRIDE = ["setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner"]
WITHOUT_CHOWN = ["setpriv", "--bounding-set=-chown"]
SUBPROCESS_TIMEOUT = 60


def write_through(destination, content: bytes, **options) -> None:
    with PendingOutput(str(destination), **options) as pending:
        pathlib.Path(pending.path).write_bytes(content)
        pending.commit()


def leftovers(directory: pathlib.Path) -> list[str]:
    return sorted(p.name for p in directory.iterdir() if p.name.endswith(TEMPORARY_SUFFIX))


def run_python(code: str, prefix: list[str] | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [*(prefix or []), sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=SUBPROCESS_TIMEOUT,
    )


@pytest.fixture
def umask_022():
    previous = os.umask(0o022)
    yield
    os.umask(previous)


def test_commit_replaces_and_discard_keeps_the_destination(tmp_path):
    destination = tmp_path / "out"
    destination.write_bytes(b"old")
    with PendingOutput(str(destination)) as pending:
        pathlib.Path(pending.path).write_bytes(b"partial")
        assert pending.size() == len(b"partial")
        assert destination.read_bytes() == b"old"
    assert destination.read_bytes() == b"old"
    write_through(destination, b"new")
    assert destination.read_bytes() == b"new"
    assert leftovers(tmp_path) == []


def test_discard_while_nothing_was_written_removes_the_directory(tmp_path):
    pending = PendingOutput(str(tmp_path / "out"))
    assert pending.size() == 0
    pending.discard()
    pending.discard()
    assert list(tmp_path.iterdir()) == []


def _fifo(directory: pathlib.Path) -> pathlib.Path:
    os.mkfifo(directory / "fifo")
    return directory / "fifo"


def _loop(directory: pathlib.Path) -> pathlib.Path:
    (directory / "a").symlink_to("b")
    (directory / "b").symlink_to("a")
    return directory / "a"


def _dangling_chain(directory: pathlib.Path) -> pathlib.Path:
    (directory / "first").symlink_to("second")
    (directory / "second").symlink_to("nowhere/target")
    return directory / "first"


def _under_a_file(directory: pathlib.Path) -> pathlib.Path:
    (directory / "file").write_bytes(b"")
    return directory / "file" / "out"


@pytest.mark.parametrize(
    ("make", "kind", "code"),
    [
        (lambda d: str(d / "sub") + "/", NotADirectoryError, errno.ENOTDIR),
        (lambda d: str(d) + "/", NotADirectoryError, errno.ENOTDIR),
        (_under_a_file, NotADirectoryError, errno.ENOTDIR),
        (lambda d: d, IsADirectoryError, errno.EISDIR),
        (lambda d: d / "missing" / "out", FileNotFoundError, errno.ENOENT),
        (_dangling_chain, FileNotFoundError, errno.ENOENT),
        (_loop, OSError, errno.ELOOP),
        (lambda d: d / ("é" * 128), OSError, errno.ENAMETOOLONG),
        (_fifo, OSError, errno.EINVAL),
    ],
    ids=["trailing-slash", "directory-slash", "parent-is-file", "directory", "missing-directory",
         "dangling-chain", "link-loop", "name-256-bytes", "fifo"],
)
@pytest.mark.needs_posix("POSIX path errors")
def test_unusable_destination_is_refused_before_anything_is_created(tmp_path, make, kind, code):
    destination = str(make(tmp_path))
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(kind) as raised:
        PendingOutput(destination)
    assert raised.value.errno == code
    assert raised.value.filename == destination
    assert sorted(os.listdir(tmp_path)) == before


def test_longest_multibyte_name_works(tmp_path):
    destination = tmp_path / ("é" * 127 + "x")  # 255 bytes
    write_through(destination, b"content")
    assert destination.read_bytes() == b"content"
    assert leftovers(tmp_path) == []


@pytest.mark.needs_symlink
def test_symbolic_links_are_written_through_to_their_final_target(tmp_path):
    (tmp_path / "real").mkdir()
    target = tmp_path / "real" / "target"
    target.write_bytes(b"old")
    hard_link = tmp_path / "hard"
    os.link(target, hard_link)
    (tmp_path / "middle").symlink_to("real/target")
    (tmp_path / "outer").symlink_to("middle")
    write_through(tmp_path / "outer", b"new")
    assert (tmp_path / "outer").is_symlink() and (tmp_path / "middle").is_symlink()
    assert target.read_bytes() == b"new"
    assert hard_link.read_bytes() == b"old"  # a replaced file is a new file


@pytest.mark.parametrize(
    ("existing_mode", "private", "expected"),
    [
        (None, False, 0o644),
        (None, True, 0o600),
        (0o640, False, 0o640),
        (0o640, True, 0o640),
        (0o604, True, 0o604),
    ],
    ids=["new", "new-private", "replaced", "replaced-private", "replaced-readable-private"],
)
@pytest.mark.needs_posix("file modes")
def test_mode_of_the_written_file(tmp_path, umask_022, existing_mode, private, expected):
    destination = tmp_path / "out"
    if existing_mode is not None:
        destination.write_bytes(b"old")
        destination.chmod(existing_mode)
    # The core creates its output with 0666 less the umask, as open() does here.
    write_through(destination, b"new", private=private)
    assert stat.S_IMODE(destination.stat().st_mode) == expected


@pytest.mark.needs_posix("file modes")
def test_replacing_through_a_link_keeps_the_target_mode(tmp_path, umask_022):
    target = tmp_path / "target"
    target.write_bytes(b"old")
    target.chmod(0o640)
    (tmp_path / "link").symlink_to("target")
    write_through(tmp_path / "link", b"new", private=True)
    assert stat.S_IMODE(target.stat().st_mode) == 0o640


@pytest.mark.needs_root  # gives files to other owners
@pytest.mark.needs_command("setpriv")
@pytest.mark.parametrize(
    ("prefix", "owner"),
    [([], (1234, 5678)), (WITHOUT_CHOWN, (0, 0))],
    ids=["may-set-owner", "may-not-set-owner"],
)
def test_replaced_file_keeps_owner_and_group_where_allowed(tmp_path, prefix, owner):
    # Without the capability to change owners, root is an ordinary user here: it cannot give the
    # new file to the old owner, nor to a group it is not in, and that is no failure.
    destination = tmp_path / "out"
    destination.write_bytes(b"old")
    os.chown(destination, 1234, 5678)
    destination.chmod(0o640)
    result = run_python(
        f"""
        import pathlib
        from talvik._output import PendingOutput
        with PendingOutput({str(destination)!r}, private=True) as pending:
            pathlib.Path(pending.path).write_bytes(b"new")
            pending.commit()
        """,
        prefix,
    )
    assert result.returncode == 0, result.stderr
    info = destination.stat()
    assert destination.read_bytes() == b"new"
    assert (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) == (*owner, 0o640)


@pytest.mark.needs_root
@pytest.mark.needs_command("setpriv")
@pytest.mark.parametrize(("force", "outcome"), [(False, "refused"), (True, "replaced")])
def test_read_only_destination_needs_force(tmp_path, force, outcome):
    destination = tmp_path / "read-only"
    destination.write_bytes(b"old")
    destination.chmod(0o444)
    result = run_python(
        f"""
        import pathlib
        from talvik._output import PendingOutput
        try:
            with PendingOutput({str(destination)!r}, force={force}) as pending:
                pathlib.Path(pending.path).write_bytes(b"new")
                pending.commit()
        except PermissionError as exc:
            assert exc.filename == {str(destination)!r}, exc.filename
            print("refused")
        else:
            print("replaced")
        """,
        WITHOUT_OVERRIDE,
    )
    assert result.stdout.strip() == outcome, result.stderr
    assert destination.read_bytes() == (b"new" if force else b"old")
    assert stat.S_IMODE(destination.stat().st_mode) == 0o444
    assert leftovers(tmp_path) == []


# Starts a pending output in a child process that then stops without cleaning up, as a killed
# process would; prints the private directory.
ABANDON = """
import os, pathlib, sys, time
from talvik._output import PendingOutput
pending = PendingOutput(sys.argv[1])
pathlib.Path(pending.path).write_bytes(b"partial")
print(os.path.dirname(pending.path), flush=True)
if sys.argv[2] == "die":
    os._exit(0)
time.sleep(60)
"""


def _abandoned(destination: pathlib.Path, how: str) -> tuple[subprocess.Popen[str], str]:
    child = subprocess.Popen(
        [sys.executable, "-c", ABANDON, str(destination), how], stdout=subprocess.PIPE, text=True
    )
    assert child.stdout is not None
    return child, child.stdout.readline().strip()


def test_temporaries_of_processes_that_are_gone_are_removed(tmp_path):
    # The live one first: a pending output started later would remove the dead one's directory.
    live, live_directory = _abandoned(tmp_path / "two", "live")
    dead, dead_directory = _abandoned(tmp_path / "one", "die")
    with live, dead:
        dead.wait(timeout=SUBPROCESS_TIMEOUT)
        # Our own pid with another start time: a process that had our pid before us.
        reused = tmp_path / f".three.{os.getpid()}-1.abcdef01{TEMPORARY_SUFFIX}"
        reused.mkdir()
        (reused / "three").write_bytes(b"partial")
        # A name without an owner (an older version's) cannot be judged.
        unowned = tmp_path / f".four.abcdef01{TEMPORARY_SUFFIX}"
        unowned.mkdir()
        try:
            assert all(os.path.isdir(d) for d in (dead_directory, live_directory))
            write_through(tmp_path / "five", b"new")
            assert leftovers(tmp_path) == sorted([os.path.basename(live_directory), unowned.name])
        finally:
            live.kill()
            live.wait(timeout=SUBPROCESS_TIMEOUT)


def _socket(directory: pathlib.Path) -> pathlib.Path:
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(directory / "socket"))
    server.close()
    return directory / "socket"


def _link_to_fifo(directory: pathlib.Path) -> pathlib.Path:
    (directory / "link").symlink_to(_fifo(directory))
    return directory / "link"


def _regular(directory: pathlib.Path) -> pathlib.Path:
    (directory / "file").write_bytes(b"")
    return directory / "file"


@pytest.mark.parametrize(
    ("make", "expected"),
    [
        pytest.param(_fifo, True, marks=pytest.mark.needs_fifo),
        pytest.param(_link_to_fifo, True, marks=[pytest.mark.needs_fifo, pytest.mark.needs_symlink]),
        (lambda d: pathlib.Path(os.devnull), True),
        pytest.param(_socket, True, marks=pytest.mark.needs_posix("Unix domain sockets")),
        (_regular, False),
        (lambda d: d, False),
        (lambda d: d / "missing", False),
        (lambda d: str(d / "nul\0"), False),
    ],
    ids=["fifo", "link-to-fifo", "device", "socket", "regular", "directory", "missing", "nul"],
)
def test_is_stream(tmp_path, make, expected):
    assert is_stream(str(make(tmp_path))) is expected

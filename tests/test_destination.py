"""open_source and open_destination: where data comes from and lands, written as the core would
(through the descriptor, with os.write)."""

import contextlib
import errno
import os
import pathlib
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading

import pytest

from talvik import _destination, _pending, _windows
from talvik._destination import (
    TEMPORARY_MARK,
    open_destination,
    open_source,
)
from textmode import as_written

ROOT = pathlib.Path(__file__).resolve().parent.parent
SUBPROCESS_TIMEOUT = 60
IS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0
# Root meets file modes as their owner does once these capabilities are gone.
WITHOUT_OVERRIDE = ["setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner"]
NEW_NAMESPACE = ["unshare", "--pid", "--fork", "--mount-proc"]
OTHER_USER = 4321
NAME_PART = 200  # characters of one directory name in the long paths
NEEDS_UNNAMED_FILES = pytest.mark.skipif(
    not hasattr(os, "O_TMPFILE"), reason="no unnamed files (O_TMPFILE) on this system")


def run_python(
    code: str, *args: str, prefix: tuple[str, ...] = (), **options
) -> subprocess.CompletedProcess:
    if "stdout" not in options:
        options.setdefault("capture_output", True)
    return subprocess.run(
        [*prefix, sys.executable, "-c", textwrap.dedent(code), *args],
        cwd=ROOT, timeout=SUBPROCESS_TIMEOUT, **options,
    )


def write_through(target, content: bytes, **options) -> _destination.Destination:
    with open_destination(target, **options) as destination:
        os.write(destination.fd, content)
        destination.commit()
    return destination


def leftovers(directory: pathlib.Path) -> list[str]:
    return sorted(name for name in os.listdir(directory) if TEMPORARY_MARK in name)


@pytest.fixture(params=[pytest.param("unnamed", marks=NEEDS_UNNAMED_FILES), "named",
                        pytest.param("unnamed-refused", marks=NEEDS_UNNAMED_FILES)])
def route(request, monkeypatch):
    """How a pending file is made: without a name (O_TMPFILE), as a named temporary, or as the
    fallback after the file system refused an unnamed file."""
    if request.param == "named":
        monkeypatch.setattr(_pending, "_TMPFILE", 0)
    elif request.param == "unnamed-refused":
        real_open = os.open

        def refusing_open(path, flags, *args, **kwargs):
            if flags & _pending._TMPFILE == _pending._TMPFILE:
                raise OSError(errno.EOPNOTSUPP, os.strerror(errno.EOPNOTSUPP))
            return real_open(path, flags, *args, **kwargs)

        monkeypatch.setattr(os, "open", refusing_open)
    return request.param


@pytest.fixture
def umask_022():
    previous = os.umask(0o022)
    yield
    os.umask(previous)


# --- Descriptors the caller holds ---------------------------------------------------------------

APPENDED = """
import os, sys
from talvik._destination import open_destination
print("before")  # still in Python's buffer: the opener flushes it first
destination = open_destination({target})
assert (destination.kind, destination.replaces) == ("descriptor", None), destination.kind
os.write(destination.fd, b"PLAIN\\n")
destination.commit()
print("after", flush=True)
"""


@pytest.mark.parametrize(
    "target",
    ["'-'",
     pytest.param("'/dev/stdout'", marks=pytest.mark.needs_posix("/dev/stdout")),
     pytest.param("b'/dev/stdout'", marks=pytest.mark.needs_posix("/dev/stdout")),
     pytest.param("'/dev/fd/1'", marks=pytest.mark.needs_posix("/dev/fd")),
     pytest.param("'/proc/self/fd/1'", marks=pytest.mark.needs_proc),
     pytest.param("f'/proc/{os.getpid()}/fd/1'", marks=pytest.mark.needs_proc),
     "1", "sys.stdout.buffer"],
    ids=["dash", "dev-stdout", "bytes", "dev-fd", "proc-self", "proc-pid", "int", "file-object"],
)
def test_appended_standard_output_keeps_earlier_lines_and_order(tmp_path, target):
    log = tmp_path / "app.log"
    log.write_bytes(b"log line 1\nlog line 2\n")
    buffered = {key: value for key, value in os.environ.items() if key != "PYTHONUNBUFFERED"}
    with open(log, "ab") as appended:
        result = run_python(APPENDED.format(target=target), stdout=appended,
                            stderr=subprocess.PIPE, env=buffered)
    assert result.returncode == 0, result.stderr
    printed = as_written(b"before\n"), as_written(b"after\n")
    assert log.read_bytes() == b"log line 1\nlog line 2\n%sPLAIN\n%s" % printed


@pytest.mark.parametrize("form", [pytest.param("proc-name", marks=pytest.mark.needs_proc),
                                  "file-object"])
def test_descriptor_of_an_open_file_is_written_at_its_position(tmp_path, form):
    with open(tmp_path / "open-file", "w+b") as file:  # read back by name, on Windows too
        file.write(b"head")
        if form == "proc-name":
            file.flush()
            target = f"/proc/self/fd/{file.fileno()}"
        else:
            target = file  # unflushed: the opener flushes it
        written = write_through(target, b"body")
        assert written.kind == "descriptor"
        if form == "file-object":
            assert file.tell() == len(b"headbody")
            file.write(b"tail")
            file.flush()
        expected = b"headbody" + (b"tail" if form == "file-object" else b"")
        assert pathlib.Path(file.name).read_bytes() == expected


@pytest.mark.needs_proc
def test_descriptor_that_cannot_be_written_is_refused(tmp_path):
    (tmp_path / "file").write_bytes(b"old")
    with open(tmp_path / "file", "rb") as read_only:
        name = f"/dev/fd/{read_only.fileno()}"
        with pytest.raises(OSError) as raised:
            open_destination(name)
    assert (raised.value.errno, raised.value.filename) == (errno.EBADF, name)
    closed = os.open(os.devnull, os.O_RDONLY)
    os.close(closed)
    with pytest.raises(OSError) as raised:
        open_destination(f"/proc/self/fd/{closed}")
    assert (raised.value.errno, raised.value.filename) == (errno.EBADF, f"/proc/self/fd/{closed}")


# --- Streams and devices by name -----------------------------------------------------------------

class CountingWait:
    """A wait() that counts its calls and, at call `at`, runs `action` (which may raise)."""

    def __init__(self, at: int, action) -> None:
        self.calls = 0
        self._at = at
        self._action = action

    def __call__(self) -> None:
        self.calls += 1
        if self.calls == self._at:
            self._action()


def _interrupt() -> None:
    raise KeyboardInterrupt


@pytest.mark.needs_fifo
def test_fifo_without_reader_waits_until_wait_raises(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    wait = CountingWait(3, _interrupt)
    with pytest.raises(KeyboardInterrupt):
        open_destination(str(fifo), wait=wait)
    assert wait.calls == 3


def _socket(directory: pathlib.Path) -> str:
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(directory / "socket"))
    server.close()
    return str(directory / "socket")


@pytest.mark.needs_posix("Unix domain sockets")
def test_socket_by_name_fails_at_once(tmp_path):
    target = _socket(tmp_path)
    never = CountingWait(1, _interrupt)
    with pytest.raises(OSError) as raised:
        open_destination(target, wait=never)
    assert (raised.value.errno, raised.value.filename, never.calls) == (errno.ENXIO, target, 0)


@pytest.mark.needs_fifo
def test_fifo_is_written_in_place_once_a_reader_comes(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    wait = CountingWait(2, reader.start)
    with open_destination(str(fifo), wait=wait) as destination:
        assert (destination.kind, destination.sync, destination.replaces) == ("stream", False, None)
        os.write(destination.fd, b"streamed")
        destination.commit()
    reader.join(timeout=SUBPROCESS_TIMEOUT)
    assert received == [b"streamed"]
    assert os.listdir(tmp_path) == ["fifo"]


@pytest.mark.needs_fifo
def test_same_fifo_as_input_and_output_is_told_at_once(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    never = CountingWait(1, _interrupt)
    with open_source(str(fifo), wait=never) as source, \
            open_destination(str(fifo), wait=never) as destination:
        assert os.path.samestat(source.info, destination.info)
        source.ready(destination)
    assert never.calls == 0


@pytest.mark.needs_fifo
def test_fifo_source_waits_for_its_writer(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    writer = threading.Thread(target=lambda: fifo.write_bytes(b"late data"))
    with open_source(str(fifo), wait=CountingWait(3, writer.start)) as source:
        source.ready()
        assert (source.owned, source.is_regular) == (True, False)
        assert os.read(source.fd, 100) == b"late data"
    writer.join(timeout=SUBPROCESS_TIMEOUT)


@pytest.fixture
def loop_device(tmp_path):
    if not IS_ROOT or shutil.which("losetup") is None:
        pytest.skip("making a loop device needs root and losetup")
    image = tmp_path / "disk.img"
    image.write_bytes(bytes(1 << 20))
    made = subprocess.run(["losetup", "--find", "--show", str(image)], capture_output=True,
                          text=True, timeout=SUBPROCESS_TIMEOUT)
    if made.returncode != 0:
        pytest.skip(f"losetup failed: {made.stderr.strip()}")
    device = made.stdout.strip()
    yield device, image
    subprocess.run(["losetup", "--detach", device], timeout=SUBPROCESS_TIMEOUT)


def test_block_device_receives_the_data(loop_device):
    device, image = loop_device
    data = os.urandom(8192)
    written = write_through(device, data)
    assert (written.kind, written.sync, written.replaces) == ("stream", True, None)
    assert stat.S_ISBLK(written.info.st_mode)
    with open(image, "rb") as disk:
        assert disk.read(len(data)) == data


# --- Regular files by name -----------------------------------------------------------------------

def test_commit_replaces_and_discard_keeps_the_destination(tmp_path, route):
    target = tmp_path / "out"
    target.write_bytes(b"old")
    old = target.stat()
    with open_destination(str(target)) as destination:
        assert (destination.kind, destination.sync) == ("file", True)
        assert destination.replaces == (old.st_dev, old.st_ino)
        os.write(destination.fd, b"partial")
    assert target.read_bytes() == b"old"
    assert leftovers(tmp_path) == []
    write_through(str(target), b"new")
    assert target.read_bytes() == b"new"
    assert os.listdir(tmp_path) == ["out"]


def test_new_file_appears_only_on_commit(tmp_path, route):
    target = tmp_path / "new"
    with open_destination(target) as destination:
        assert destination.replaces is None
        os.write(destination.fd, b"content")
        assert not target.exists()
        destination.commit()
    assert target.read_bytes() == b"content"
    assert os.listdir(tmp_path) == ["new"]


@pytest.mark.parametrize(
    ("existing_mode", "private", "expected"),
    [(None, False, 0o644), (None, True, 0o600), (0o640, False, 0o640), (0o604, True, 0o604),
     (0o4755, False, 0o4755)],
    ids=["new", "new-private", "replaced", "replaced-private", "replaced-setuid"],
)
@pytest.mark.needs_posix("file modes")
def test_mode_of_the_written_file(tmp_path, route, umask_022, existing_mode, private, expected):
    target = tmp_path / "out"
    if existing_mode is not None:
        target.write_bytes(b"old")
        target.chmod(existing_mode)
    write_through(target, b"new", private=private)
    assert stat.S_IMODE(target.stat().st_mode) == expected


@pytest.mark.needs_symlink
@pytest.mark.needs_posix("file modes")
def test_links_are_followed_and_hard_links_keep_the_old_content(tmp_path, route):
    (tmp_path / "real").mkdir()
    target = tmp_path / "real" / "target"
    target.write_bytes(b"old")
    target.chmod(0o640)
    os.link(target, tmp_path / "hard")
    (tmp_path / "middle").symlink_to("real/target")
    (tmp_path / "outer").symlink_to("middle")
    write_through(tmp_path / "outer", b"new", private=True)
    assert (tmp_path / "outer").is_symlink() and (tmp_path / "middle").is_symlink()
    assert target.read_bytes() == b"new"
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert (tmp_path / "hard").read_bytes() == b"old"  # a replaced file is a new file
    assert leftovers(tmp_path / "real") == []


@pytest.mark.skipif(not IS_ROOT, reason="needs root to give files to other owners")
def test_replaced_file_keeps_owner_and_group(tmp_path, route):
    target = tmp_path / "out"
    target.write_bytes(b"old")
    os.chown(target, 1234, 5678)
    write_through(target, b"new")
    assert (target.stat().st_uid, target.stat().st_gid) == (1234, 5678)


def _dangling_chain(directory: pathlib.Path) -> pathlib.Path:
    (directory / "first").symlink_to("second")
    (directory / "second").symlink_to("nowhere/target")
    return directory / "first"


def _loop(directory: pathlib.Path) -> pathlib.Path:
    (directory / "a").symlink_to("b")
    (directory / "b").symlink_to("a")
    return directory / "a"


def _under_a_file(directory: pathlib.Path) -> pathlib.Path:
    (directory / "file").write_bytes(b"")
    return directory / "file" / "out"


@pytest.mark.parametrize(
    ("make", "kind", "code"),
    [
        (lambda d: str(d / "sub") + "/", NotADirectoryError, errno.ENOTDIR),
        (_under_a_file, NotADirectoryError, errno.ENOTDIR),
        (lambda d: str(d), IsADirectoryError, errno.EISDIR),
        (lambda d: os.fsencode(d / ".."), IsADirectoryError, errno.EISDIR),
        (lambda d: os.fsencode(d / "missing" / "out"), FileNotFoundError, errno.ENOENT),
        (_dangling_chain, FileNotFoundError, errno.ENOENT),
        (_loop, OSError, errno.ELOOP),
        (lambda d: d / ("é" * 128), OSError, errno.ENAMETOOLONG),
    ],
    ids=["trailing-slash", "parent-is-file", "directory", "dot-dot-bytes", "missing-dir-bytes",
         "dangling-chain", "link-loop", "name-256-bytes"],
)
@pytest.mark.needs_posix("POSIX path errors")
def test_unusable_destination_fails_at_open_naming_it(tmp_path, make, kind, code):
    target = make(tmp_path)
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(kind) as raised:
        open_destination(target)
    assert raised.value.errno == code
    expected = target if isinstance(target, (str, bytes)) else os.fspath(target)
    assert raised.value.filename == expected and type(raised.value.filename) is type(expected)
    assert sorted(os.listdir(tmp_path)) == before


def test_longest_multibyte_name_works(tmp_path, route):
    target = tmp_path / ("é" * 127 + "x")  # 255 bytes: the temporary's name must be cut
    write_through(target, b"content")
    assert target.read_bytes() == b"content"
    assert os.listdir(tmp_path) == [target.name]


def _deep_directory(base: pathlib.Path, length: int) -> str:
    """A directory below `base` whose path has about `length` characters, made through
    descriptors: the path itself may be longer than the system accepts."""
    path = str(base)
    fd = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
    try:
        while len(path) + NAME_PART + 1 < length:
            os.mkdir("d" * NAME_PART, dir_fd=fd)
            inner = os.open("d" * NAME_PART, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd, path = inner, os.path.join(path, "d" * NAME_PART)
        listing = os.listdir(fd)
    finally:
        os.close(fd)
    assert listing == []
    return path


def _listing_at(path: str) -> list[str]:
    """The entries of a directory however long its path."""
    fd = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
    try:
        for part in path.strip("/").split("/"):
            inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
        return os.listdir(fd)
    finally:
        os.close(fd)


@pytest.mark.needs_posix("directory descriptors")
def test_destination_of_4000_characters_works(tmp_path, route):
    directory = _deep_directory(tmp_path, 4000)
    target = os.path.join(directory, "o" * (4000 - len(directory) - 1))
    assert len(target) == 4000
    write_through(target, b"content")
    with open(target, "rb") as file:
        assert file.read() == b"content"
    assert _listing_at(directory) == [os.path.basename(target)]


@pytest.mark.needs_posix("directory descriptors")
def test_destination_beyond_the_path_limit_fails_naming_it(tmp_path, route):
    directory = _deep_directory(tmp_path, 5000)
    target = os.path.join(directory, "out")
    with pytest.raises(OSError) as raised:
        open_destination(target)
    assert (raised.value.errno, raised.value.filename) == (errno.ENAMETOOLONG, target)
    assert _listing_at(directory) == []


# --- Failures before any work, by permission -----------------------------------------------------

CHECK = """
import os, sys
from talvik._destination import open_destination
try:
    destination = open_destination(sys.argv[1], force=sys.argv[2] == "force")
except OSError as exc:
    print(exc.errno, exc.filename == sys.argv[1])
else:
    os.write(destination.fd, b"new")
    destination.commit()
    print("replaced")
"""


def _read_only_directory(directory: pathlib.Path) -> pathlib.Path:
    (directory / "out").write_bytes(b"old")
    directory.chmod(0o555)
    return directory / "out"


def _read_only_file(directory: pathlib.Path) -> pathlib.Path:
    (directory / "out").write_bytes(b"old")
    (directory / "out").chmod(0o444)
    return directory / "out"


def _new_in_read_only_directory(directory: pathlib.Path) -> pathlib.Path:
    directory.chmod(0o555)
    return directory / "new"


@pytest.mark.skipif(not IS_ROOT, reason="drops root's capabilities with setpriv")
@pytest.mark.needs_command("setpriv")
@pytest.mark.parametrize(
    ("make", "force", "outcome"),
    [
        (_read_only_file, "", f"{errno.EACCES} True"),
        (_read_only_file, "force", "replaced"),
        (_read_only_directory, "force", f"{errno.EACCES} True"),
        (_new_in_read_only_directory, "", f"{errno.EACCES} True"),
    ],
    ids=["read-only-file", "read-only-file-forced", "read-only-dir-forced", "new-in-read-only-dir"],
)
def test_permissions_are_checked_at_open(tmp_path, make, force, outcome):
    work = tmp_path / "work"
    work.mkdir()
    target = make(work)
    mode = target.stat().st_mode if target.exists() else None
    result = run_python(CHECK, str(target), force, prefix=tuple(WITHOUT_OVERRIDE), text=True)
    work.chmod(0o755)
    assert result.stdout.strip() == outcome, result.stderr
    if mode is None:
        assert not target.exists()
    else:
        assert target.read_bytes() == (b"new" if outcome == "replaced" else b"old")
        assert target.stat().st_mode == mode
    assert leftovers(work) == []


@pytest.fixture
def sticky_directory():
    """A directory like /tmp (1777, root's) that another user can reach."""
    if not IS_ROOT:
        pytest.skip("needs root to act as another user")
    directory = pathlib.Path(tempfile.mkdtemp(dir="/tmp"))
    directory.chmod(0o1777)
    yield directory
    shutil.rmtree(directory)


def test_sticky_directory_refuses_another_users_file_at_open(sticky_directory):
    target = sticky_directory / "theirs"
    target.write_bytes(b"old")
    target.chmod(0o666)  # writable by anyone, but only its owner may replace it here
    os.chown(target, OTHER_USER + 1, OTHER_USER + 1)
    # The interpreter's library lies where the other user may not read: import first.
    as_other = (f"import os, sys, talvik._destination\n"
                f"os.setgid({OTHER_USER}); os.setuid({OTHER_USER})\n")
    result = run_python(as_other + textwrap.dedent(CHECK), str(target), "force", text=True)
    assert result.stdout.strip() == f"{errno.EPERM} True", result.stderr
    assert target.read_bytes() == b"old"
    assert os.listdir(sticky_directory) == ["theirs"]


@pytest.fixture
def read_only_mount(tmp_path):
    if not IS_ROOT:
        pytest.skip("needs root to mount a file system")
    mount_point = tmp_path / "mnt"
    mount_point.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mount_point)],
                      capture_output=True, timeout=SUBPROCESS_TIMEOUT).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        (mount_point / "existing").write_bytes(b"old")
        subprocess.run(["mount", "-o", "remount,ro", str(mount_point)], check=True,
                       timeout=SUBPROCESS_TIMEOUT)
        yield mount_point
    finally:
        subprocess.run(["umount", str(mount_point)], timeout=SUBPROCESS_TIMEOUT)


@pytest.mark.parametrize("name", ["existing", "new"])
def test_read_only_file_system_fails_at_open(read_only_mount, name):
    target = str(read_only_mount / name)
    with pytest.raises(OSError) as raised:
        open_destination(target, force=True)
    assert (raised.value.errno, raised.value.filename) == (errno.EROFS, target)


# --- Temporaries left behind ----------------------------------------------------------------------

WRITER = """
import os, sys
from talvik import _destination, _pending
_pending._TMPFILE = 0  # a named temporary, as on systems without unnamed files
destination = _destination.open_destination(sys.argv[1])
os.write(destination.fd, b"from the writer")
print(destination._pending.slot, flush=True)
if sys.argv[2] == "die":
    os._exit(0)
sys.stdin.readline()
destination.commit()
print("committed", flush=True)
"""


@contextlib.contextmanager
def writer(target: pathlib.Path, how: str, prefix: tuple[str, ...] = ()):
    """A process writing `target` through a named temporary: one that dies without cleaning up,
    or one that lives until told to commit. Yields it and its temporary's name."""
    with subprocess.Popen(
        [*prefix, sys.executable, "-c", WRITER, str(target), how], cwd=ROOT, text=True,
        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
    ) as child:
        try:
            assert child.stdout is not None
            yield child, child.stdout.readline().strip()
        finally:
            if child.poll() is None:
                child.kill()


def test_temporary_of_a_writer_that_is_gone_is_removed(tmp_path):
    target = tmp_path / "out"
    with writer(target, "die") as (child, slot):
        child.wait(timeout=SUBPROCESS_TIMEOUT)
        assert leftovers(tmp_path) == [slot]
        write_through(target, b"new")
    assert os.listdir(tmp_path) == ["out"]
    assert target.read_bytes() == b"new"


def _namespaces_available() -> bool:
    return IS_ROOT and shutil.which("unshare") is not None and subprocess.run(
        [*NEW_NAMESPACE, "true"], capture_output=True, timeout=SUBPROCESS_TIMEOUT
    ).returncode == 0


@pytest.mark.parametrize(
    "prefix",
    [(), pytest.param(tuple(NEW_NAMESPACE), marks=pytest.mark.skipif(
        not _namespaces_available(), reason="needs root and unshare for a PID namespace"))],
    ids=["same-namespace", "other-pid-namespace"],
)
def test_temporary_of_a_live_writer_is_never_removed(tmp_path, route, prefix):
    target = tmp_path / "out"
    with writer(target, "live", prefix) as (child, slot):
        for content in (b"mine", b"mine again"):
            write_through(target, content)
            assert target.read_bytes() == content
            assert leftovers(tmp_path) == [slot]
        assert child.stdin is not None and child.stdout is not None
        child.stdin.write("\n")
        child.stdin.flush()
        assert child.stdout.readline().strip() == "committed"
    assert target.read_bytes() == b"from the writer"
    assert os.listdir(tmp_path) == ["out"]


def test_no_directory_listing(tmp_path, route, monkeypatch):
    for number in range(50):
        (tmp_path / f"other{number}").write_bytes(b"")

    def listing(*args, **kwargs):
        raise AssertionError("the directory was listed")

    monkeypatch.setattr(os, "scandir", listing)
    monkeypatch.setattr(os, "listdir", listing)
    for number in range(3):
        write_through(tmp_path / f"out{number}", b"new")
    monkeypatch.undo()
    assert leftovers(tmp_path) == []


# --- Failures around the commit -------------------------------------------------------------------

def test_failed_cleanup_does_not_mask_the_error(tmp_path, monkeypatch):
    monkeypatch.setattr(_pending, "_TMPFILE", 0)
    target = tmp_path / "out"

    def failing_unlink(*args, **kwargs):
        raise OSError(errno.ENAMETOOLONG, "cleanup failed", "/somewhere/private")

    with pytest.raises(ValueError, match="the work failed"):
        with open_destination(target) as destination:
            monkeypatch.setattr(os, "unlink", failing_unlink)
            raise ValueError("the work failed")
    monkeypatch.undo()
    assert not target.exists()


def test_failed_replace_names_the_destination_and_keeps_it(tmp_path, route, monkeypatch):
    target = tmp_path / "out"
    target.write_bytes(b"old")

    def failing_replace(*args, **kwargs):
        raise OSError(errno.EXDEV, os.strerror(errno.EXDEV), "/somewhere/private")

    with open_destination(target) as destination:
        os.write(destination.fd, b"new")
        monkeypatch.setattr(os, "replace", failing_replace)
        with pytest.raises(OSError) as raised:
            destination.commit()
    assert (raised.value.errno, raised.value.filename) == (errno.EXDEV, str(target))
    assert target.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["out"]


@pytest.mark.parametrize(
    "at_open, at_commit, flushed",
    [(False, False, False), (True, True, True), (False, True, True)],
    ids=["new file", "replace", "file appeared meanwhile"],
)
def test_only_a_replace_waits_for_the_disk(tmp_path, route, monkeypatch, at_open, at_commit,
                                           flushed):
    target = tmp_path / "out"
    if at_open:
        target.write_bytes(b"old")
    synced = []
    real_fsync = os.fsync
    monkeypatch.setattr(os, "fsync", lambda fd: (synced.append(fd), real_fsync(fd)))
    with open_destination(str(target)) as destination:
        assert destination.sync == at_open
        os.write(destination.fd, b"new")
        if at_commit and not at_open:
            target.write_bytes(b"other")
        destination.commit()
        assert (destination.fd in synced) == flushed
    assert target.read_bytes() == b"new"
    assert leftovers(tmp_path) == []


@pytest.mark.needs_posix("a directory to sync")
def test_failure_after_the_replace_is_no_failure(tmp_path, route, monkeypatch):
    target = tmp_path / "out"
    target.write_bytes(b"old")
    synced = []
    real_fsync = os.fsync

    def directory_sync_fails(fd):
        synced.append(fd)
        if len(synced) > 1:  # the first is the file's, before the replace
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        real_fsync(fd)

    monkeypatch.setattr(os, "fsync", directory_sync_fails)
    write_through(target, b"new")
    assert len(synced) == 2
    assert target.read_bytes() == b"new"


# --- Inputs ---------------------------------------------------------------------------------------

@pytest.mark.needs_posix("/dev/fd")
def test_input_by_name_and_by_descriptor(tmp_path):
    path = tmp_path / "in"
    path.write_bytes(b"0123456789")
    with open_source(os.fsencode(path)) as source:
        assert (source.owned, source.is_regular, source.name) == (True, True, os.fsencode(path))
        assert os.read(source.fd, 100) == b"0123456789"
    with open(path, "rb") as file:
        assert file.read(2) == b"01"  # the buffered reader has read ahead
        with open_source(file) as source:
            assert source.owned is False
            assert os.read(source.fd, 3) == b"234"
        assert file.read() == b"56789"
    with open(path, "rb", buffering=0) as held:
        assert held.read(1) == b"0"
        with open_source(f"/dev/fd/{held.fileno()}") as source:  # a duplicate, at its position
            assert (source.owned, source.fd != held.fileno()) == (False, True)
            assert os.read(source.fd, 3) == b"123"
        assert held.read() == b"456789"


def _write_only_descriptor(directory: pathlib.Path, stack: contextlib.ExitStack) -> str:
    file = stack.enter_context(open(directory / "w", "wb"))
    return f"/dev/fd/{file.fileno()}"


@pytest.mark.parametrize(
    ("make", "code"),
    [pytest.param(lambda d, stack: str(d), errno.EISDIR,
                  marks=pytest.mark.needs_posix("EISDIR for a directory")),
     (lambda d, stack: os.fsencode(d / "missing"), errno.ENOENT),
     pytest.param(_write_only_descriptor, errno.EBADF, marks=pytest.mark.needs_posix("/dev/fd"))],
    ids=["directory", "missing-bytes", "write-only-descriptor"],
)
def test_unreadable_input_fails_naming_it(tmp_path, make, code):
    with contextlib.ExitStack() as stack:
        name = make(tmp_path, stack)
        with pytest.raises(OSError) as raised:
            open_source(name)
    assert (raised.value.errno, raised.value.filename) == (code, name)


# --- Windows, through its seams -------------------------------------------------------------------

@pytest.mark.parametrize(
    ("path", "expected"),
    [
        ("C:\\short\\out", "C:\\short\\out"),
        ("C:\\" + "d\\" * 150 + "out", "\\\\?\\C:\\" + "d\\" * 150 + "out"),
        ("C:/" + "d/" * 150 + "out", "\\\\?\\C:\\" + "d\\" * 150 + "out"),
        ("\\\\server\\share\\" + "d\\" * 150, "\\\\?\\UNC\\server\\share\\" + "d\\" * 149 + "d"),
        ("\\\\?\\C:\\" + "d\\" * 150, "\\\\?\\C:\\" + "d\\" * 150),
        ("d\\" * 150 + "out", "d\\" * 150 + "out"),
    ],
    ids=["short", "long", "forward-slashes", "unc", "already-prefixed", "relative"],
)
def test_windows_extended_path(path, expected):
    assert _windows.extended_path(path) == expected


def test_windows_interrupt_signals_include_break():
    expected = {signal.SIGINT} | ({signal.SIGBREAK} if hasattr(signal, "SIGBREAK") else set())
    assert set(_windows.interrupt_signals()) == expected


@pytest.fixture
def simulated_windows(monkeypatch):
    """The Windows route of the pending output, run here: paths instead of directory
    descriptors, the ACL call recorded, and the read-only attribute as the owner's write bit."""
    applied = []
    monkeypatch.setattr(_windows, "ACTIVE", True)
    monkeypatch.setattr(_windows, "_set_security", lambda path, sddl: applied.append((path, sddl)))
    return applied


@pytest.mark.parametrize("private", [True, False], ids=["private", "container"])
def test_windows_private_output_gets_an_owner_only_acl(tmp_path, simulated_windows, private):
    write_through(tmp_path / "out", b"plain", private=private)
    assert (tmp_path / "out").read_bytes() == b"plain"
    assert [(os.path.basename(path), sddl) for path, sddl in simulated_windows] == (
        [(f".out{TEMPORARY_MARK}0", _windows.OWNER_ONLY_SDDL)] if private else []
    )


def test_windows_read_only_destination_is_replaced_only_when_forced(
    tmp_path, simulated_windows, monkeypatch
):
    target = tmp_path / "out"
    target.write_bytes(b"old")
    _windows.set_read_only(str(target), True)
    monkeypatch.setattr(os, "access", lambda path, mode, **options: not _windows.is_read_only(path))
    with pytest.raises(PermissionError) as raised:
        open_destination(str(target))
    assert (raised.value.errno, raised.value.filename) == (errno.EACCES, str(target))
    seen = []
    real_replace = os.replace

    def replace(source, destination):
        seen.append(_windows.is_read_only(destination))
        real_replace(source, destination)

    monkeypatch.setattr(os, "replace", replace)
    write_through(target, b"new", force=True)
    assert seen == [False]  # Windows refuses to replace a read-only file
    assert target.read_bytes() == b"new"
    assert _windows.is_read_only(str(target))
    assert leftovers(tmp_path) == []


def test_windows_failed_replace_keeps_the_read_only_attribute(tmp_path):
    target = tmp_path / "out"
    target.write_bytes(b"old")
    _windows.set_read_only(str(target), True)

    def failing(source, destination):
        raise PermissionError(errno.EACCES, "in use", destination)

    with pytest.raises(PermissionError):
        _windows.replace_read_only(str(tmp_path / "new"), str(target), failing)
    assert _windows.is_read_only(str(target))


def test_windows_replace_waits_out_a_file_held_open_for_a_moment(tmp_path):
    target = tmp_path / "out"
    target.write_bytes(b"old")
    (tmp_path / "new").write_bytes(b"new")
    refusals = [PermissionError(errno.EACCES, "in use")] * 2

    def held_at_first(source, destination):
        if refusals:
            raise refusals.pop()
        os.replace(source, destination)

    _windows.replace_read_only(str(tmp_path / "new"), str(target), held_at_first)
    assert (refusals, target.read_bytes()) == ([], b"new")

"""Where data comes from and where it lands, decided once from what is actually opened.

An output is one of three kinds:

- "descriptor": one the caller already holds (`-`, /dev/stdout, /dev/stderr, /dev/fd/N,
  /proc/self/fd/N, an int, a binary file object). It is written at its position, honouring
  O_APPEND, and never replaced, truncated or reopened by name.
- "stream": a FIFO, socket, character or block device named by a path, opened in place.
- "file": a regular file by name, written as a pending file and committed atomically. On Linux
  the pending file has no name at all until the commit links it in (O_TMPFILE), so a crash leaves
  nothing behind; elsewhere it is a named temporary beside the destination.

A named temporary is held locked by its writer for its whole life (flock; on Windows the open
handle, which refuses deletion). A later writer of the same destination removes a temporary only
once it holds that lock itself, which proves the writer gone on any host, container or PID
namespace that shares the file system. Temporaries take one of a few numbered names derived from
the destination (.NAME.talvik-tmp.N), so finding them costs a constant number of calls, never a
listing of the directory.

Every error is an OSError of the system's kind and errno, naming the path as the caller gave it
(bytes stay bytes), never a temporary.
"""

from __future__ import annotations

import errno
import os
import stat
import sys
import time
from collections.abc import Callable

from talvik import _windows

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from types import TracebackType
    from typing import IO, Self

    from talvik._types import FileArgument as Target

try:
    import fcntl
    import select
except ImportError:  # Windows, which has neither locks of this kind nor FIFOs
    pass

Name = str | bytes | int

STANDARD_STREAM = "-"
TEMPORARY_MARK = ".talvik-tmp."
SLOTS = 8
RETRY_SECONDS = 0.005
KIND_DESCRIPTOR = "descriptor"
KIND_STREAM = "stream"
KIND_FILE = "file"

_STANDARD_INPUT = 0
_STANDARD_OUTPUT = 1
_DESCRIPTOR_NAMES = {"/dev/stdin": 0, "/dev/stdout": 1, "/dev/stderr": 2}
_PRIVATE_MODE = 0o600
_NEW_FILE_MODE = 0o666
_DEFAULT_NAME_MAX = 255
_CAP_FOWNER = 3
_WINDOWS = os.name == "nt"
_TMPFILE = getattr(os, "O_TMPFILE", 0)
_NOINHERIT = getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NOINHERIT", 0)
_BINARY = getattr(os, "O_BINARY", 0)
_NONBLOCK = getattr(os, "O_NONBLOCK", 0)
_NOCTTY = getattr(os, "O_NOCTTY", 0)
_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_DIRECTORY_FLAGS = getattr(os, "O_PATH", os.O_RDONLY) | getattr(os, "O_DIRECTORY", 0) | _NOINHERIT
_SOURCE_FLAGS = os.O_RDONLY | _NONBLOCK | _NOCTTY | _NOINHERIT | _BINARY
_STREAM_FLAGS = os.O_WRONLY | _NONBLOCK | _NOCTTY | _NOINHERIT | _BINARY
_CREATE_FLAGS = os.O_RDWR | os.O_CREAT | os.O_EXCL | _NOFOLLOW | _NOINHERIT | _BINARY
_PROBE_FLAGS = os.O_RDONLY | _NOFOLLOW | _NONBLOCK | _NOINHERIT
# What a file system says when it cannot make a file without a name.
_UNNAMED_REFUSED = (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL)
_LOCKING_UNSUPPORTED = (errno.ENOLCK, errno.EOPNOTSUPP, errno.EINVAL)


def _no_wait() -> None:
    pass


class _Opened:
    """A descriptor with the name the caller gave it. `owned`: opened here and closed when done;
    otherwise the caller's, whose file object (if any) is brought to the descriptor's position."""

    def __init__(
        self, fd: int, name: Name, info: os.stat_result, *, owned: bool, file: IO[bytes] | None
    ) -> None:
        self.fd = fd
        self.name = name
        self.info = info
        self.owned = owned
        self._file = file

    def _let_go(self) -> None:
        if self.owned:
            _close_quietly(self.fd)
        elif self._file is not None:
            _align_position(self._file, self.fd)

    def _end(self) -> None:
        raise NotImplementedError

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self._end()


class Source(_Opened):
    """An opened input; `is_regular`: a regular file."""

    def __init__(
        self, fd: int, name: Name, info: os.stat_result, *, owned: bool,
        wait: Callable[[], None], file: IO[bytes] | None = None,
    ) -> None:
        super().__init__(fd, name, info, owned=owned, file=file)
        self.is_regular = stat.S_ISREG(info.st_mode)
        self._wait = wait
        self._closed = False

    def ready(self, destination: Destination | None = None) -> None:
        """Wait, calling `wait` between tries, until a FIFO opened here has data or its writer
        has come and gone; reading it before could see an end that is only a writer not yet
        there. Returns at once when `destination` is this very FIFO, a pair the job refuses."""
        if not (self.owned and stat.S_ISFIFO(self.info.st_mode)):
            return
        if destination is not None and os.path.samestat(self.info, destination.info):
            return
        poller = select.poll()
        poller.register(self.fd, select.POLLIN)
        while not poller.poll(int(RETRY_SECONDS * 1000)):
            self._wait()

    def close(self) -> None:
        """Close what was opened here, and bring a file object's position to the descriptor's."""
        if not self._closed:
            self._closed = True
            self._let_go()

    _end = close


class Destination(_Opened):
    """An opened output. Write to `fd`, then commit(); discard() (or leaving the `with` block
    without a commit) takes back a pending file and never raises.

    `replaces`: (st_dev, st_ino) of the file that the commit will replace, if any; `sync`: the
    writer must flush the output before calling it a success.
    """

    def __init__(
        self, fd: int, name: Name, kind: str, info: os.stat_result, *, owned: bool,
        sync: bool = False, pending: _Pending | None = None, file: IO[bytes] | None = None,
    ) -> None:
        super().__init__(fd, name, info, owned=owned, file=file)
        self.kind = kind
        self.sync = sync
        self.replaces = pending.replaces if pending is not None else None
        self._pending = pending
        self._done = False

    def commit(self) -> None:
        """Put the output in place: the last step that can fail. Once the destination holds the
        new content, nothing that follows turns success into failure."""
        if self._done:
            return
        if self._pending is not None:
            self._pending.commit(self.name)
        self._release()

    def discard(self) -> None:
        """Take back a pending output (what went to a descriptor or stream stays written)."""
        if not self._done:
            self._release()

    def _release(self) -> None:
        self._done = True
        if self._pending is not None:
            self._pending.close()
        else:
            self._let_go()

    _end = discard


def open_source(source: Target, *, wait: Callable[[], None] = _no_wait) -> Source:
    """Open an input: a descriptor the caller holds is used as it is; a name is opened here
    without waiting (a FIFO waits for its writer in Source.ready())."""
    name = _held_or_path(source, _STANDARD_INPUT)
    if isinstance(name, _Held):
        fd, held_name, file = name.fd, name.name, name.file
        info = _held_status(fd, held_name, writing=False)
        if file is not None and file.seekable():
            os.lseek(fd, file.tell(), os.SEEK_SET)  # a buffered reader may have read ahead
        return Source(fd, held_name, info, owned=False, wait=wait, file=file)
    try:
        fd = os.open(name, _SOURCE_FLAGS)
    except OSError as exc:
        raise renamed_error(exc, name) from None
    try:
        info = _opened_status(fd, name)
    except BaseException:
        os.close(fd)
        raise
    return Source(fd, name, info, owned=True, wait=wait)


def open_destination(
    target: Target, *, private: bool = False, force: bool = False,
    wait: Callable[[], None] = _no_wait,
) -> Destination:
    """Open an output, or fail before any work with the reason that writing it would meet.

    `private`: a new file is readable by its owner only (decrypted data); `force`: replace an
    existing file that the caller may not write. `wait` is called between tries while a FIFO has
    no reader yet; what it raises ends the wait.
    """
    name = _held_or_path(target, _STANDARD_OUTPUT)
    if isinstance(name, _Held):
        fd, held_name, file = name.fd, name.name, name.file
        if file is not None:
            file.flush()
        info = _held_status(fd, held_name, writing=True)
        return Destination(fd, held_name, KIND_DESCRIPTOR, info, owned=False, file=file)
    path = os.fsdecode(name)
    if path.endswith(path_separators()):
        if os.path.isdir(path):
            raise os_error(IsADirectoryError, errno.EISDIR, name)
        raise os_error(NotADirectoryError, errno.ENOTDIR, name)
    try:
        existing = os.stat(path)
    except FileNotFoundError:
        existing = None
    except OSError as exc:
        raise renamed_error(exc, name) from None
    if existing is not None and _is_stream_mode(existing.st_mode):
        opened = _open_stream(path, name, existing, wait)
        if opened is not None:
            return opened
    pending = _Pending.open(path, name, private=private, force=force)
    return Destination(
        pending.fd, name, KIND_FILE, os.fstat(pending.fd), owned=True,
        sync=pending.replaces is not None, pending=pending,
    )


def descriptor_named(name: str, standard: int) -> int | None:
    """The open descriptor that `name` stands for: `standard` for '-', N for /dev/fd/N and its
    aliases; None for any other name."""
    if name == STANDARD_STREAM:
        return standard
    if _WINDOWS:
        return None
    if name in _DESCRIPTOR_NAMES:
        return _DESCRIPTOR_NAMES[name]
    for directory in ("/dev/fd/", "/proc/self/fd/", f"/proc/{os.getpid()}/fd/"):
        number = name.removeprefix(directory)
        if number != name and number.isascii() and number.isdigit():
            return int(number)
    return None


class _Held:
    """A descriptor the caller holds, by the name the caller gave it."""

    __slots__ = ("fd", "name", "file")

    def __init__(self, fd: int, name: Name, file: IO[bytes] | None) -> None:
        self.fd = fd
        self.name = name
        self.file = file


def _held_or_path(target: Target, standard: int) -> _Held | str | bytes:
    """The descriptor that `target` stands for, or else the path it names."""
    if isinstance(target, bool):
        raise TypeError(f"expected a path, a descriptor or a file object, not {target!r}")
    if isinstance(target, int):
        _flush_standard_streams(target)
        return _Held(target, target, None)
    if not isinstance(target, (str, bytes, os.PathLike)):
        fd = target.fileno()
        _flush_standard_streams(fd)
        name = getattr(target, "name", fd)
        return _Held(fd, name if isinstance(name, (str, bytes, int)) else fd, target)
    path = os.fspath(target)
    number = descriptor_named(os.fsdecode(path), standard)
    if number is None:
        return path
    _flush_standard_streams(number)
    return _Held(number, path, None)


def _flush_standard_streams(fd: int) -> None:
    """What Python buffered for the same descriptor goes first, as the caller wrote it first."""
    for stream in (sys.stdout, sys.stderr):
        try:
            if stream is not None and stream.fileno() == fd:
                stream.flush()
        except (OSError, ValueError):
            pass  # closed, or not backed by a descriptor


def _held_status(fd: int, name: Name, *, writing: bool) -> os.stat_result:
    """The status of a descriptor the caller holds, once it has shown it can be used this way."""
    try:
        info = os.fstat(fd)
        if not _WINDOWS:
            access = fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE
            if access == (os.O_RDONLY if writing else os.O_WRONLY):
                raise os_error(OSError, errno.EBADF, name)
    except OSError as exc:
        raise renamed_error(exc, name) from None
    if stat.S_ISDIR(info.st_mode):
        raise os_error(IsADirectoryError, errno.EISDIR, name)
    return info


def _opened_status(fd: int, name: Name) -> os.stat_result:
    """The status of a descriptor opened here without blocking, set blocking for the work."""
    info = os.fstat(fd)
    if stat.S_ISDIR(info.st_mode):
        raise os_error(IsADirectoryError, errno.EISDIR, name)
    if _NONBLOCK:
        os.set_blocking(fd, True)
    return info


def _open_stream(
    path: str, name: Name, info: os.stat_result, wait: Callable[[], None]
) -> Destination | None:
    """Open a FIFO, socket or device in place; None if a regular file took its place meanwhile."""
    while True:
        try:
            fd = os.open(path, _STREAM_FLAGS)
            break
        except OSError as exc:
            # ENXIO: a FIFO without a reader yet (a socket gives it too, but never opens).
            if exc.errno != errno.ENXIO or not stat.S_ISFIFO(info.st_mode):
                raise renamed_error(exc, name) from None
        wait()
        time.sleep(RETRY_SECONDS)
    try:
        opened = _opened_status(fd, name)
    except BaseException:
        os.close(fd)
        raise
    if stat.S_ISREG(opened.st_mode):
        os.close(fd)
        return None
    return Destination(
        fd, name, KIND_STREAM, opened, owned=True, sync=stat.S_ISBLK(opened.st_mode)
    )


def _is_stream_mode(mode: int) -> bool:
    return stat.S_ISFIFO(mode) or stat.S_ISCHR(mode) or stat.S_ISSOCK(mode) or stat.S_ISBLK(mode)


class _Place:
    """A directory, reached through a descriptor where the system allows: names in it are then
    short whatever the length of the directory's path, and stay in the same directory even if
    its path is renamed meanwhile."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.fd = None if _WINDOWS else os.open(path, _DIRECTORY_FLAGS)

    def at(self, entry: str) -> str:
        if self.fd is not None:
            return entry
        return _windows.extended_path(os.path.join(os.path.abspath(self.path), entry))

    def status(self, entry: str) -> os.stat_result | None:
        try:
            return os.stat(self.at(entry), follow_symlinks=False, dir_fd=self.fd)
        except FileNotFoundError:
            return None

    def names(self, entry: str, fd: int) -> bool:
        """Whether `entry` still names the file open as `fd`."""
        current = self.status(entry)
        return current is not None and os.path.samestat(current, os.fstat(fd))

    def unlink(self, entry: str) -> None:
        os.unlink(self.at(entry), dir_fd=self.fd)

    def replace(self, source: str, target: str) -> None:
        if self.fd is None:
            _windows.replace_read_only(self.at(source), self.at(target), os.replace)
        else:
            os.replace(source, target, src_dir_fd=self.fd, dst_dir_fd=self.fd)

    def name_max(self) -> int:
        if self.fd is None:
            return _DEFAULT_NAME_MAX
        try:
            return os.fpathconf(self.fd, "PC_NAME_MAX")
        except (OSError, ValueError):
            return _DEFAULT_NAME_MAX

    def sync(self) -> None:
        """Persist the directory's entries; some file systems cannot, which is no failure."""
        if self.fd is None:
            return
        try:
            fd = os.open(os.curdir, os.O_RDONLY | _NOINHERIT, dir_fd=self.fd)
        except OSError:
            return
        try:
            os.fsync(fd)
        except OSError:
            pass
        finally:
            os.close(fd)

    def close(self) -> None:
        if self.fd is not None:
            _close_quietly(self.fd)
            self.fd = None


class _Pending:
    """A regular file written beside its destination and put in its place by commit()."""

    def __init__(
        self, place: _Place, entry: str, fd: int, slot: str | None, slots: list[str],
        existing: os.stat_result | None, private: bool, umask: int,
    ) -> None:
        self.place = place
        self.entry = entry
        self.fd = fd
        self.slot = slot  # None: the file has no name yet
        self.slots = slots
        self.replaces = None if existing is None else (existing.st_dev, existing.st_ino)
        self._private = private
        self._umask = umask

    @classmethod
    def open(cls, path: str, name: Name, *, private: bool, force: bool) -> _Pending:
        entry = os.path.basename(path)
        if not entry:
            raise os_error(FileNotFoundError, errno.ENOENT, name)
        if entry in (os.curdir, os.pardir):
            raise os_error(IsADirectoryError, errno.EISDIR, name)
        try:
            directory, entry = os.path.split(_final_target(path))
            place = _Place(directory or os.curdir)
        except OSError as exc:
            raise renamed_error(exc, name) from None
        try:
            existing = place.status(entry)
            _check_commit_possible(place, entry, existing, force=force, name=name)
            slots = _slot_names(entry, place.name_max())
            for slot in slots:
                _remove_if_abandoned(place, slot)
            umask = _current_umask()
            fd, named = _create(place, slots, name)
            if private and _WINDOWS:
                _windows.restrict_to_owner(place.at(named or entry))
        except OSError as exc:
            place.close()
            raise renamed_error(exc, name) from None
        except BaseException:
            place.close()
            raise
        return cls(place, entry, fd, named, slots, existing, private, umask)

    def commit(self, name: Name) -> None:
        """Put the file in place. A file it replaces goes only once the new content is on the
        disk, so that a crash leaves the one or the other whole; a new file is written as any
        command writes one."""
        try:
            existing = self.place.status(self.entry)
            _settle_mode(self.fd, existing, self._private, self._umask)
            if existing is not None:
                os.fsync(self.fd)
            if self.slot is None:
                linked = existing is None and self._link(self.entry)
                if not linked:
                    self.slot = self._link_to_slot(name)
            if self.slot is not None:
                self.place.replace(self.slot, self.entry)
        except OSError as exc:
            raise renamed_error(exc, name) from None
        self.slot = None
        if existing is not None:
            self.place.sync()

    def _link(self, entry: str) -> bool:
        """Give the unnamed file the name `entry`; False if that name exists."""
        try:
            os.link(
                f"/proc/self/fd/{self.fd}", entry, dst_dir_fd=self.place.fd, follow_symlinks=True
            )
        except FileExistsError:
            return False
        return True

    def _link_to_slot(self, name: Name) -> str:
        for slot in self.slots:
            if self._link(slot) or (_remove_if_abandoned(self.place, slot) and self._link(slot)):
                return slot
        raise os_error(FileExistsError, errno.EEXIST, name)

    def discard(self) -> None:
        """Remove the named temporary, if any; never raises."""
        if self.slot is not None:
            try:
                self.place.unlink(self.slot)
            except OSError:
                pass
            self.slot = None

    def close(self) -> None:
        self.discard()
        _close_quietly(self.fd)
        self.place.close()


def _final_target(path: str) -> str:
    """`path` with a symbolic link as its last part followed to the end of the chain."""
    if os.path.islink(path):
        return os.path.realpath(path, strict=True)
    return path


def _check_commit_possible(
    place: _Place, entry: str, existing: os.stat_result | None, *, force: bool, name: Name
) -> None:
    """Fail now, with the reason the commit would meet, rather than after all the work."""
    if existing is not None:
        if stat.S_ISDIR(existing.st_mode):
            raise os_error(IsADirectoryError, errno.EISDIR, name)
        if not stat.S_ISREG(existing.st_mode):
            raise OSError(errno.EINVAL, "not a regular file", name)
    if len(os.fsencode(entry)) > place.name_max():
        raise os_error(OSError, errno.ENAMETOOLONG, name)
    if place.fd is not None:  # Windows: directories have ACLs, which access() does not judge
        if _read_only_file_system(place.fd):
            raise os_error(OSError, errno.EROFS, name)
        if not _may(place, os.curdir, os.W_OK | os.X_OK):
            raise os_error(PermissionError, errno.EACCES, name)
    if existing is None:
        return
    if place.fd is not None and _sticky_forbids(os.fstat(place.fd), existing):
        raise os_error(PermissionError, errno.EPERM, name)
    # Windows: access() tells the read-only attribute.
    if not force and not _may(place, entry, os.W_OK):
        raise os_error(PermissionError, errno.EACCES, name)


def _read_only_file_system(fd: int) -> bool:
    return bool(os.fstatvfs(fd).f_flag & os.ST_RDONLY)


def _may(place: _Place, entry: str, mode: int) -> bool:
    effective = os.access in os.supports_effective_ids
    return os.access(place.at(entry), mode, effective_ids=effective, dir_fd=place.fd)


def _sticky_forbids(directory: os.stat_result, existing: os.stat_result) -> bool:
    """Whether a sticky directory keeps us from replacing a file that someone else owns."""
    if not directory.st_mode & stat.S_ISVTX:
        return False
    user = os.geteuid()
    return user not in (directory.st_uid, existing.st_uid) and not _may_override_owners()


def _process_status(key: bytes, base: int) -> int | None:
    """The number after `key` in /proc/self/status (Linux); None where the system does not
    tell it."""
    try:
        with open("/proc/self/status", "rb") as status:
            for line in status:
                if line.startswith(key):
                    return int(line.split()[1], base)
    except (OSError, ValueError, IndexError):
        pass
    return None


def _may_override_owners() -> bool:
    """Whether this process may act on files it does not own (CAP_FOWNER on Linux)."""
    effective = _process_status(b"CapEff:", 16)
    if effective is None:
        return os.geteuid() == 0
    return bool(effective >> _CAP_FOWNER & 1)


def _current_umask() -> int:
    """The umask, read without changing it where the system tells it (Linux 4.7 and later)."""
    umask = _process_status(b"Umask:", 8)
    if umask is not None:
        return umask
    previous = os.umask(0o077)
    os.umask(previous)
    return previous


def _slot_names(entry: str, name_max: int) -> list[str]:
    """The few names a temporary for `entry` may take, cut to fit the file system's limit."""
    suffix = f"{TEMPORARY_MARK}{SLOTS - 1}"
    hint = entry
    while hint and len(os.fsencode(f".{hint}{suffix}")) > name_max:
        hint = hint[:-1]
    return [f".{hint}{TEMPORARY_MARK}{slot}" for slot in range(SLOTS)]


def _create(place: _Place, slots: list[str], name: Name) -> tuple[int, str | None]:
    """A new file for the output, locked: unnamed where possible, else in a free slot."""
    fd = _create_unnamed(place)
    if fd is not None:
        return fd, None
    for slot in slots:
        try:
            fd = os.open(place.at(slot), _CREATE_FLAGS, _PRIVATE_MODE, dir_fd=place.fd)
        except FileExistsError:
            continue
        # A cleanup that locked the file before we did may have removed its name meanwhile.
        if _try_lock(fd) is not False and place.names(slot, fd):
            return fd, slot
        os.close(fd)
    raise os_error(FileExistsError, errno.EEXIST, name)


def _create_unnamed(place: _Place) -> int | None:
    """An unnamed file in the directory (O_TMPFILE), or None where the system cannot make one
    or could not give it a name later (linking it needs /proc)."""
    if not _TMPFILE or place.fd is None or not os.path.isdir("/proc/self/fd"):
        return None
    try:
        fd = os.open(os.curdir, _TMPFILE | os.O_RDWR | _NOINHERIT, _PRIVATE_MODE, dir_fd=place.fd)
    except OSError as exc:
        if exc.errno in _UNNAMED_REFUSED:
            return None
        raise
    _try_lock(fd)  # held while the commit gives it a temporary name
    return fd


def _try_lock(fd: int) -> bool | None:
    """Take the file's lock without waiting: True, False if another holds it, None where the
    file system has no locks. On Windows the open handle itself keeps the file from deletion."""
    if _WINDOWS:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    except OSError as exc:
        if exc.errno in _LOCKING_UNSUPPORTED:
            return None
        raise
    return True


def _remove_if_abandoned(place: _Place, slot: str) -> bool:
    """Remove the temporary `slot` if its writer is provably gone: its lock can be taken.
    Whatever cannot be judged is left alone."""
    if _WINDOWS:
        try:
            place.unlink(slot)  # refused while the writer's handle is open
        except OSError:
            return False
        return True
    try:
        fd = os.open(place.at(slot), _PROBE_FLAGS, dir_fd=place.fd)
    except OSError:
        return False
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode) or _try_lock(fd) is not True:
            return False
        if not place.names(slot, fd):
            return False
        place.unlink(slot)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def _settle_mode(fd: int, existing: os.stat_result | None, private: bool, umask: int) -> None:
    """A replaced file keeps its mode, and its owner and group where allowed; a new one gets
    0600 when private, else 0666 less the umask. Windows: see _Place.replace and _Pending.open."""
    if _WINDOWS:
        return
    if existing is None:
        os.fchmod(fd, _PRIVATE_MODE if private else _NEW_FILE_MODE & ~umask)
        return
    _copy_owner(fd, existing)
    os.fchmod(fd, stat.S_IMODE(existing.st_mode))


def _copy_owner(fd: int, existing: os.stat_result) -> None:
    current = os.fstat(fd)
    if (current.st_uid, current.st_gid) == (existing.st_uid, existing.st_gid):
        return
    # An ordinary user cannot give a file away, but may set its group to one of their own.
    for uid in (existing.st_uid, -1):
        try:
            os.fchown(fd, uid, existing.st_gid)
            return
        except PermissionError:
            continue


def _align_position(file: IO[bytes], fd: int) -> None:
    """Bring a seekable file object to where its descriptor now is."""
    try:
        if file.seekable():
            position = os.lseek(fd, 0, os.SEEK_CUR)
            # A buffered reader would serve a seek within what it read ahead from that stale
            # buffer: moving to the end first drops it.
            file.seek(0, os.SEEK_END)
            file.seek(position)
    except (OSError, ValueError):
        pass  # closed meanwhile, or not a file with a position


def _close_quietly(fd: int) -> None:
    try:
        os.close(fd)
    except OSError:
        pass


def path_separators() -> tuple[str, ...]:
    return (os.sep,) if os.altsep is None else (os.sep, os.altsep)


def os_error(kind: type[OSError], code: int, filename: Name) -> OSError:
    """An error as the system would raise it for `filename`."""
    return kind(code, os.strerror(code), filename)


def renamed_error(exc: OSError, filename: Name) -> OSError:
    """The same failure, naming the path the caller gave rather than one derived from it."""
    if exc.errno is None:
        return exc
    return os_error(type(exc), exc.errno, filename)

"""Output files that appear whole or not at all, for the package's file functions and the command
line alike.

The core opens its output path itself and leaves whatever it wrote when it fails, so a regular
destination is never handed to it: the core writes into a private directory next to the
destination, and the result is moved into place only after the operation has succeeded. Pipes and
devices have nothing to replace and are written directly (see is_stream).

What happens to the destination:

- A symbolic link is followed to its final target, which is replaced; the link keeps pointing at
  the new file. A loop or a chain that ends nowhere is refused.
- A replaced file keeps its mode, and its owner and group where the caller may set them. A new
  file gets the mode the core gave it (0666 less the umask), or 0600 when it is private.
- A replaced file is a new file: hard links to the old one keep the old content.
- A destination the caller could not write (as the shell's `>` would refuse it) is refused unless
  forced.

The private directory's name records the owning process (its pid and start time), so that one
left behind by a process that was killed can be recognised and removed by a later one.
"""

import errno
import os
import secrets
import stat
from types import TracebackType

from talvik._destination import os_error, path_separators, renamed_error

TEMPORARY_SUFFIX = ".talvik-tmp"
_PRIVATE_MODE = 0o600
_DIRECTORY_MODE = 0o700
_RANDOM_BYTES = 4
_DEFAULT_NAME_MAX = 255
_DISCARD_ATTEMPTS = 5
_SYNC_OPEN_FLAGS = os.O_RDWR | getattr(os, "O_BINARY", 0) if os.name == "nt" else os.O_RDONLY
_STILL_HELD = (errno.ENOTEMPTY, errno.EACCES) if os.name == "nt" else (errno.ENOTEMPTY,)
_MKDIR_ATTEMPTS = 100
# Field 22 of /proc/<pid>/stat, counted from the first field after the command name.
_START_TIME_FIELD = 19


class PendingOutput:
    """A place to write `destination` that replaces it only on commit().

    `path` is where the operation writes. `private` gives a new file the mode 0600 (for
    decrypted data); `force` replaces an existing destination that the caller could not write.
    Used as a context manager, the pending output is discarded unless it was committed, so an
    existing destination survives every failure.

    Raises (OSError subclasses, with `filename` set to `destination`):
        NotADirectoryError: `destination` ends with a separator, or its parent is not a directory.
        IsADirectoryError: `destination` is a directory.
        FileNotFoundError: its directory does not exist, or it is a link that leads nowhere.
        PermissionError: it exists and the caller could not write it (unless `force`), or its
            directory is not writable.
        OSError: a loop of symbolic links (errno ELOOP), a name too long for the file system
            (ENAMETOOLONG), or a destination that is not a regular file (EINVAL).
    """

    def __init__(self, destination: str, *, private: bool = False, force: bool = False) -> None:
        self.destination = destination
        self._private = private
        self._target = _writable_target(destination, force)
        parent, name = os.path.split(self._target)
        remove_stale_temporaries(parent)
        self._directory = _make_private_directory(parent, name, destination)
        self.path = os.path.join(self._directory, name)
        self._done = False

    def size(self) -> int:
        """Bytes written so far (0 until the core has created the file)."""
        try:
            return os.stat(self.path).st_size
        except FileNotFoundError:
            return 0

    def commit(self) -> None:
        """Give the written file its mode, make it durable and move it over the destination."""
        # Synced before its mode is settled: Windows syncs only a handle open for writing, which a
        # read-only mode would refuse.
        fd = os.open(self.path, _SYNC_OPEN_FLAGS)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        _settle_mode(self.path, self._target, self._private)
        os.replace(self.path, self._target)
        os.rmdir(self._directory)
        self._done = True
        _sync_directory(os.path.dirname(self._target))

    def discard(self) -> None:
        """Remove everything written so far; safe while the core is still running.

        A core call that has not opened its output yet may create the file at any moment, even
        after it was removed here, so the directory is removed too: once it is gone, the core can
        no longer create anything.
        """
        if self._done:
            return
        for _ in range(_DISCARD_ATTEMPTS):
            try:
                os.unlink(self.path)
            except FileNotFoundError:
                pass
            try:
                os.rmdir(self._directory)
                break
            except FileNotFoundError:
                break
            except OSError as exc:
                # On Windows a file the core still holds open lingers until it is closed.
                if exc.errno not in _STILL_HELD:
                    raise
        self._done = True

    def __enter__(self) -> "PendingOutput":
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.discard()


def is_stream(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> bool:
    """True for an existing FIFO, character device or socket: written directly, never replaced."""
    try:
        mode = os.stat(path).st_mode
    except (OSError, ValueError):
        return False
    return stat.S_ISFIFO(mode) or stat.S_ISCHR(mode) or stat.S_ISSOCK(mode)


def remove_stale_temporaries(directory: str) -> None:
    """Remove the private directories that processes now gone left in `directory`.

    Only those of the caller's own user and in the current naming are considered, and only the
    files directly inside one are removed; anything unexpected is left alone.
    """
    if os.name != "posix":
        return  # no way to tell a live owner from a dead one without more than the standard library
    try:
        with os.scandir(directory or os.curdir) as entries:
            stale = [entry.path for entry in entries if _is_stale(entry)]
    except OSError:
        return
    for path in stale:
        _remove_temporary(path)


def _writable_target(destination: str, force: bool) -> str:
    """The absolute path that will be replaced: `destination` after following symbolic links."""
    if destination.endswith(path_separators()):
        raise os_error(NotADirectoryError, errno.ENOTDIR, destination)
    parent, name = os.path.split(destination)
    if not name:
        raise os_error(FileNotFoundError, errno.ENOENT, destination)
    if name in (os.curdir, os.pardir):
        raise os_error(IsADirectoryError, errno.EISDIR, destination)
    try:
        if os.path.islink(destination):
            target = os.path.realpath(destination, strict=True)
        else:
            target = os.path.join(os.path.realpath(parent or os.curdir), name)
        existing = stat_or_none(target)
        if existing is None:
            _check_directory(os.path.dirname(target), destination)
    except OSError as exc:
        raise renamed_error(exc, destination) from None
    if len(os.fsencode(os.path.basename(target))) > _name_max(os.path.dirname(target)):
        raise os_error(OSError, errno.ENAMETOOLONG, destination)
    if existing is not None:
        if stat.S_ISDIR(existing.st_mode):
            raise os_error(IsADirectoryError, errno.EISDIR, destination)
        if not stat.S_ISREG(existing.st_mode):
            raise OSError(errno.EINVAL, "not a regular file", destination)
        if not force and not os.access(target, os.W_OK):
            raise os_error(PermissionError, errno.EACCES, destination)
    return target


def _check_directory(path: str, destination: str) -> None:
    if not stat.S_ISDIR(os.stat(path).st_mode):
        raise os_error(NotADirectoryError, errno.ENOTDIR, destination)


def _make_private_directory(parent: str, name: str, destination: str) -> str:
    """Create ".<name hint>.<owner>.<random>.talvik-tmp" in `parent`, readable by its owner only.

    The hint is as much of `name` as fits the file system's limit on a name's bytes.
    """
    owner = _owner_tag(os.getpid())
    fixed = f"..{owner}.{'0' * 2 * _RANDOM_BYTES}{TEMPORARY_SUFFIX}"
    hint = _cut_to_bytes(name, _name_max(parent) - len(os.fsencode(fixed)))
    for _ in range(_MKDIR_ATTEMPTS):
        random_part = secrets.token_hex(_RANDOM_BYTES)
        path = os.path.join(parent, f".{hint}.{owner}.{random_part}{TEMPORARY_SUFFIX}")
        try:
            os.mkdir(path, _DIRECTORY_MODE)
            return path
        except FileExistsError:
            continue
        except OSError as exc:
            raise renamed_error(exc, destination) from None
    raise os_error(FileExistsError, errno.EEXIST, destination)


def _cut_to_bytes(name: str, limit: int) -> str:
    """The longest start of `name` whose encoded form has at most `limit` bytes, whole characters
    only."""
    kept = []
    used = 0
    for character in name:
        size = len(os.fsencode(character))
        if used + size > limit:
            break
        kept.append(character)
        used += size
    return "".join(kept)


def _settle_mode(path: str, target: str, private: bool) -> None:
    """A replaced file keeps its owner, group and mode; a new private one is the owner's alone."""
    existing = stat_or_none(target)
    if existing is None:
        if private:
            os.chmod(path, _PRIVATE_MODE)
        return
    _copy_owner(path, existing)
    os.chmod(path, stat.S_IMODE(existing.st_mode))


def _copy_owner(path: str, existing: os.stat_result) -> None:
    """Give `path` the owner and group of `existing` as far as the caller may."""
    if not hasattr(os, "chown"):
        return  # Windows: files have no POSIX owner
    current = os.stat(path)
    if (current.st_uid, current.st_gid) == (existing.st_uid, existing.st_gid):
        return
    # An ordinary user cannot give a file away, but may set its group to one of their own.
    for uid in (existing.st_uid, -1):
        try:
            os.chown(path, uid, existing.st_gid)
            return
        except PermissionError:
            continue


def _owner_tag(pid: int) -> str:
    """"<pid>-<start time>": the start time tells a process from a later one that got its pid."""
    return f"{pid}-{_start_time(pid) or 0}"


def _start_time(pid: int) -> int | None:
    """When the process started, in clock ticks since boot; None without /proc or such process."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat_file:
            fields = stat_file.read().rpartition(b")")[2].split()
        return int(fields[_START_TIME_FIELD])
    except (OSError, IndexError, ValueError):
        return None


def _parse_owner(name: str) -> tuple[int, int] | None:
    """(pid, start time) from a private directory's name; None for any other name."""
    if not (name.startswith(".") and name.endswith(TEMPORARY_SUFFIX)):
        return None
    parts = name[: -len(TEMPORARY_SUFFIX)].rsplit(".", 2)
    if len(parts) != 3:
        return None
    pid, _, start = parts[1].partition("-")
    if not (pid.isdigit() and start.isdigit()):
        return None
    return int(pid), int(start)


def _is_stale(entry: os.DirEntry[str]) -> bool:
    owner = _parse_owner(entry.name)
    if owner is None:
        return False
    try:
        if not entry.is_dir(follow_symlinks=False) or entry.stat().st_uid != os.getuid():
            return False
    except OSError:
        return False
    return not _is_running(*owner)


def _is_running(pid: int, start: int) -> bool:
    started = _start_time(pid)
    if started is not None:
        return started == start
    if os.path.isdir("/proc/self"):
        return False  # /proc lists every process of ours: this one is gone
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        pass  # exists, but belongs to someone else
    return True


def _remove_temporary(path: str) -> None:
    try:
        with os.scandir(path) as entries:
            for entry in entries:
                if not entry.is_dir(follow_symlinks=False):
                    os.unlink(entry.path)
        os.rmdir(path)
    except OSError:
        pass  # being removed by another process, or holding something we did not put there


def stat_or_none(path: str) -> os.stat_result | None:
    try:
        return os.stat(path)
    except FileNotFoundError:
        return None


def _name_max(directory: str) -> int:
    if not hasattr(os, "pathconf"):
        return _DEFAULT_NAME_MAX
    try:
        return os.pathconf(directory or os.curdir, "PC_NAME_MAX")
    except (OSError, ValueError):
        return _DEFAULT_NAME_MAX


def _sync_directory(path: str) -> None:
    """Persist a rename; some file systems cannot sync a directory, which is no failure."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)

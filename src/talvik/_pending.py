"""The pending file: a regular output written beside its destination and put in its place whole.

On Linux the pending file has no name at all until the commit links it in (O_TMPFILE), so a crash
leaves nothing behind; elsewhere it is a named temporary beside the destination.

A named temporary is held locked by its writer for its whole life (flock; on Windows the open
handle, which refuses deletion). A later writer of the same destination removes a temporary only
once it holds that lock itself, which proves the writer gone on any host, container or PID
namespace that shares the file system. Temporaries take numbered names derived from the
destination (.NAME.talvik-tmp.0, .1, ...): a writer takes the first that is free or whose writer
is gone, so any number of writers of one destination work at once. Every opening also looks at
the first few, which keeps leftovers of writers that are gone from piling up at a constant cost
per call, never a listing of the directory.
"""

from __future__ import annotations

import errno
import os
import stat
import sys
from collections.abc import Callable

from talvik import _freeing, _windows
from talvik._permissions import PRIVATE_MODE, AttributeNotKept, Kept, check_commit_possible
from talvik._permissions import current_umask, settle
from talvik._system import close_quietly, os_error, renamed_error

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from talvik._types import Name

try:
    import fcntl
except ImportError:  # Windows, which has no locks of this kind
    pass

TEMPORARY_MARK = ".talvik-tmp."
# The temporaries that every opening looks at, to remove those of writers that are gone.
SWEPT_SLOTS = 8
# Conflicts over a name that then turns out not to exist, which only races with other writers
# explain: this many in one call means the file system says "exists" of what does not.
_MOST_PHANTOM_CONFLICTS = 64
_DEFAULT_NAME_MAX = 255
_TMPFILE = getattr(os, "O_TMPFILE", 0)
_NOINHERIT = getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NOINHERIT", 0)
_BINARY = getattr(os, "O_BINARY", 0)
_NONBLOCK = getattr(os, "O_NONBLOCK", 0)
_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_DIRECTORY_FLAGS = getattr(os, "O_PATH", os.O_RDONLY) | getattr(os, "O_DIRECTORY", 0) | _NOINHERIT
_CREATE_FLAGS = os.O_RDWR | os.O_CREAT | os.O_EXCL | _NOFOLLOW | _NOINHERIT | _BINARY
_PROBE_FLAGS = os.O_RDONLY | _NOFOLLOW | _NONBLOCK | _NOINHERIT
# What a file system says when it cannot make a file without a name.
_UNNAMED_REFUSED = (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL)
_LOCKING_UNSUPPORTED = (errno.ENOLCK, errno.EOPNOTSUPP, errno.EINVAL)


class NoPendingName(FileExistsError):
    """No name could be had for a pending file: it names the temporary that conflicted, not the
    destination, which is not what exists."""


class NameTaken(FileExistsError):
    """An exclusive commit found its destination's name taken by then: nothing was replaced."""


class Place:
    """A directory, reached through a descriptor where the system allows: names in it are then
    short whatever the length of the directory's path, and stay in the same directory even if
    its path is renamed meanwhile."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.fd = None if _windows.ACTIVE else os.open(path, _DIRECTORY_FLAGS)
        self._name_max: int | None = None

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

    def link(self, source: str, target: str) -> None:
        """A second name `target` for `source`; FileExistsError if `target` exists."""
        os.link(self.at(source), self.at(target), src_dir_fd=self.fd, dst_dir_fd=self.fd)

    def replace(self, source: str, target: str) -> None:
        if self.fd is None:
            _windows.replace_read_only(self.at(source), self.at(target), os.replace)
        else:
            os.replace(source, target, src_dir_fd=self.fd, dst_dir_fd=self.fd)

    def name_max(self) -> int:
        if self._name_max is None:
            self._name_max = _DEFAULT_NAME_MAX
            if sys.platform != "win32" and self.fd is not None:
                try:
                    self._name_max = os.fpathconf(self.fd, "PC_NAME_MAX")
                except (OSError, ValueError):
                    pass
        return self._name_max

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
            close_quietly(self.fd)
            self.fd = None


class Pending:
    """A regular file written beside its destination and put in its place by commit()."""

    def __init__(
        self, place: Place, entry: str, fd: int, slot: str | None, kept: Kept | None,
        private: bool, umask: int, exclusive: bool = False,
    ) -> None:
        self.place = place
        self.entry = entry
        self.fd = fd
        self.slot = slot  # None: the file has no name yet
        self.replaces = None if kept is None else kept.identity
        self._kept = kept
        self._private = private
        self._umask = umask
        self._exclusive = exclusive  # the commit refuses a name that exists, never replaces
        self._committed = False

    @classmethod
    def open(
        cls, path: str, name: Name, *, private: bool, force: bool, exclusive: bool = False,
    ) -> Pending:
        entry = os.path.basename(path)
        if not entry:
            raise os_error(FileNotFoundError, errno.ENOENT, name)
        if entry in (os.curdir, os.pardir):
            raise os_error(IsADirectoryError, errno.EISDIR, name)
        try:
            directory, entry = os.path.split(_final_target(path))
            place = Place(directory or os.curdir)
        except OSError as exc:
            raise renamed_error(exc, name) from None
        kept = None
        try:
            kept = Kept.look(place, entry)
            existing = None if kept is None else kept.info
            check_commit_possible(place, entry, existing, force=force, name=name)
            for number in range(SWEPT_SLOTS):
                _sweep(place, slot_name(place, entry, number))
            umask = current_umask()
            fd, named = _create(place, entry)
            if private and _windows.ACTIVE:
                _windows.restrict_to_owner(place.at(named or entry))
        except BaseException as exc:
            if kept is not None:
                kept.close()
            place.close()
            if isinstance(exc, OSError) and not isinstance(exc, NoPendingName):
                raise renamed_error(exc, name) from None
            raise
        return cls(place, entry, fd, named, kept, private, umask, exclusive)

    def commit(self, name: Name) -> None:
        """Put the file in place. A file it replaces goes only once the new content is on the
        disk, so that a crash leaves the one or the other whole; a new file is written as any
        command writes one. The new file keeps what was checked of the file it replaces, if the
        name still holds that file; of anything else there it keeps nothing. An exclusive
        pending file refuses a name that exists by then with FileExistsError, and replaces
        nothing: the caller discards it."""
        try:
            current = self.place.status(self.entry)  # decides the flush and the link, no more
            if self._exclusive and current is not None:
                raise os_error(NameTaken, errno.EEXIST, name)
            kept = self._kept if self._kept is not None and self._kept.still_at(current) else None
            settle(self.fd, kept, private=self._private, umask=self._umask, name=name)
            if current is not None:
                os.fsync(self.fd)
            if self.slot is None:
                linked = current is None and self._link(self.entry)
                if not linked and self._exclusive:
                    raise os_error(NameTaken, errno.EEXIST, name)
                if not linked:
                    self.slot, _ = _take_slot(
                        self.place, self.entry, lambda slot: self.fd if self._link(slot) else None)
            if self.slot is not None and self._exclusive:
                self._link_slot(self.slot, name)
                self.discard()  # the temporary's name; the file stays under its own
            elif self.slot is not None:
                self._let_go_of_name()
                self.place.replace(self.slot, self.entry)
        except (AttributeNotKept, NoPendingName):
            raise  # each names what it is about
        except OSError as exc:
            raise renamed_error(exc, name) from None
        self.slot = None
        self._committed = True
        if current is not None:
            self.place.sync()

    def _link_slot(self, slot: str, name: Name) -> None:
        """Give the named temporary `slot` its destination's name too, which refuses a name
        that exists."""
        try:
            self.place.link(slot, self.entry)
        except FileExistsError:
            raise os_error(NameTaken, errno.EEXIST, name) from None

    def _link(self, entry: str) -> bool:
        """Give the unnamed file the name `entry`; False if that name exists."""
        try:
            os.link(
                f"/proc/self/fd/{self.fd}", entry, dst_dir_fd=self.place.fd, follow_symlinks=True
            )
        except FileExistsError:
            return False
        return True

    def _let_go_of_name(self) -> None:
        """Windows renames and removes no file that is open without delete sharing, which
        os.open never grants: the descriptor is closed first there (the content is written)."""
        if _windows.ACTIVE and self.fd >= 0:
            close_quietly(self.fd)
            self.fd = -1

    def discard(self) -> None:
        """Remove the named temporary, if any; never raises."""
        if self.slot is not None:
            self._let_go_of_name()
            try:
                self.place.unlink(self.slot)
            except OSError:
                pass
            self.slot = None

    def close(self) -> None:
        self.discard()
        if self.fd < 0:
            pass  # closed already for the rename or the removal (Windows)
        elif self._committed:
            close_quietly(self.fd)
        else:
            _freeing.let_go(self.fd)  # the only reference left to what was written
        if self._kept is not None:
            self._kept.close()
        self.place.close()


def _final_target(path: str) -> str:
    """`path` with a symbolic link as its last part followed to the end of the chain."""
    if os.path.islink(path):
        return os.path.realpath(path, strict=True)
    return path


def slot_name(place: Place, entry: str, number: int) -> str:
    """The name of temporary `number` for `entry`, cut to fit the file system's limit."""
    suffix = f"{TEMPORARY_MARK}{number}"
    hint = entry
    name_max = place.name_max()
    while hint and len(os.fsencode(f".{hint}{suffix}")) > name_max:
        hint = hint[:-1]
    return f".{hint}{suffix}"


def _take_slot(place: Place, entry: str, take: Callable[[str], int | None]) -> tuple[str, int]:
    """The first temporary name for `entry` that `take` can have, with the descriptor it gave:
    a name that exists is taken again once its writer is found gone, else the next one is tried.
    There are as many names as writers need."""
    phantoms = 0
    number = 0
    while True:
        slot = slot_name(place, entry, number)
        for _ in range(2):  # as it is; again once a writer that is gone has left it
            taken = take(slot)
            if taken is not None:
                return slot, taken
            found = _sweep(place, slot)
            if found is _HELD:
                break
            if found is _MISSING:
                phantoms += 1
                if phantoms > _MOST_PHANTOM_CONFLICTS:
                    raise NoPendingName(
                        errno.EEXIST, os.strerror(errno.EEXIST), os.path.join(place.path, slot))
        number += 1


def _create(place: Place, entry: str) -> tuple[int, str | None]:
    """A new file for the output, locked: unnamed where possible, else under a free name."""
    fd = _create_unnamed(place)
    if fd is not None:
        return fd, None
    slot, fd = _take_slot(place, entry, lambda slot: _create_named(place, slot))
    return fd, slot


def _create_named(place: Place, slot: str) -> int | None:
    """The new file `slot`, locked; None if the name exists, or lost its file to a cleanup
    before the lock was taken."""
    try:
        fd = os.open(place.at(slot), _CREATE_FLAGS, PRIVATE_MODE, dir_fd=place.fd)
    except FileExistsError:
        return None
    # A cleanup that locked the file before we did may have removed its name meanwhile.
    if _try_lock(fd) is not False and place.names(slot, fd):
        return fd
    os.close(fd)
    return None


def _create_unnamed(place: Place) -> int | None:
    """An unnamed file in the directory (O_TMPFILE), or None where the system cannot make one
    or could not give it a name later (linking it needs /proc)."""
    if not _TMPFILE or place.fd is None or not os.path.isdir("/proc/self/fd"):
        return None
    try:
        fd = os.open(os.curdir, _TMPFILE | os.O_RDWR | _NOINHERIT, PRIVATE_MODE, dir_fd=place.fd)
    except OSError as exc:
        if exc.errno in _UNNAMED_REFUSED:
            return None
        raise
    _try_lock(fd)  # held while the commit gives it a temporary name
    return fd


def _try_lock(fd: int) -> bool | None:
    """Take the file's lock without waiting: True, False if another holds it, None where the
    file system has no locks. On Windows the open handle itself keeps the file from deletion."""
    if sys.platform == "win32" or _windows.ACTIVE:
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


# What a sweep of a temporary's name found.
_REMOVED = "removed"  # a temporary whose writer is gone, now removed
_HELD = "held"  # a file that is not provably abandoned, left alone
_MISSING = "missing"  # nothing


def _sweep(place: Place, slot: str) -> str:
    """Remove the temporary `slot` if its writer is provably gone: its lock can be taken.
    Whatever cannot be judged is left alone."""
    if _windows.ACTIVE:
        try:
            place.unlink(slot)  # refused while the writer's handle is open
        except FileNotFoundError:
            return _MISSING
        except OSError:
            return _HELD
        return _REMOVED
    try:
        fd = os.open(place.at(slot), _PROBE_FLAGS, dir_fd=place.fd)
    except FileNotFoundError:
        return _MISSING
    except OSError:
        return _HELD
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode) or _try_lock(fd) is not True:
            return _HELD
        if not place.names(slot, fd):  # removed, or replaced, by another cleanup meanwhile
            return _MISSING if place.status(slot) is None else _HELD
        place.unlink(slot)
        return _REMOVED
    except OSError:
        return _HELD
    finally:
        os.close(fd)

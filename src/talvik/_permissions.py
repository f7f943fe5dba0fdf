"""Who may replace a file, and what the file that takes its place keeps of it.

The checks run when an output is opened, so that a job fails before any work with the reason its
commit would meet. The file to be replaced is opened then, without following a link and without
reading it, and what the new file keeps of it (mode, owner, group, extended attributes, POSIX
ACLs, security labels) is taken from that opened file, never from its name again. Should the
name hold another file or a link by the commit, that is replaced as `mv` replaces it, and the
new file keeps nothing of it.
"""

from __future__ import annotations

import _thread
import errno
import os
import sys
import stat
import sys

from talvik import _windows
from talvik._system import os_error, posix_only

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from talvik._pending import Place
    from talvik._types import Name

PRIVATE_MODE = 0o600
_NEW_FILE_MODE = 0o666
_CAP_FOWNER = 3
_UMASK_LOCK = _thread.allocate_lock()
_NOINHERIT = getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NOINHERIT", 0)
_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
# O_PATH (Linux) opens a file without the right to read it, and without touching its content.
_PATH_ONLY = getattr(os, "O_PATH", 0)
_LOOK_FLAGS = (_PATH_ONLY or os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(
    os, "O_NOCTTY", 0)) | _NOFOLLOW | _NOINHERIT
# What a system or file system without extended attributes says.
_ATTRIBUTES_UNSUPPORTED = (errno.ENOTSUP, errno.EOPNOTSUPP, errno.ENOSYS)
# Attributes that decide who may read the file: a replacing file that cannot keep them would be
# open to others than the file it replaces.
_ACCESS_ATTRIBUTES = ("security.selinux", "security.SMACK64", "system.posix_acl_access",
                      "system.nfs4_acl")


class AttributeNotKept(OSError):
    """A replacing file could not keep an attribute that decides who may read it."""


class Kept:
    """The file that an output replaces, as it was checked: its status, and (where the system
    has them) a descriptor to read its extended attributes from."""

    def __init__(self, fd: int | None, info: os.stat_result) -> None:
        self.fd = fd
        self.info = info
        self.identity = (info.st_dev, info.st_ino)

    @classmethod
    def look(cls, place: Place, entry: str) -> Kept | None:
        """What is at `entry` now (None: nothing), opened without following a link."""
        if place.fd is None:  # Windows: by name; only the read-only attribute is kept there
            info = place.status(entry)
            return None if info is None else cls(None, info)
        try:
            fd = os.open(entry, _LOOK_FLAGS, dir_fd=place.fd)
        except FileNotFoundError:
            return None
        except OSError:  # a link (ELOOP), or no right to open it where there is no O_PATH
            info = place.status(entry)
            return None if info is None else cls(None, info)
        try:
            return cls(fd, os.fstat(fd))
        except BaseException:
            os.close(fd)
            raise

    def still_at(self, current: os.stat_result | None) -> bool:
        """Whether `current`, what the name holds now, is the file that was checked."""
        return current is not None and os.path.samestat(current, self.info)

    def close(self) -> None:
        if self.fd is not None:
            fd, self.fd = self.fd, None
            os.close(fd)


def check_commit_possible(
    place: Place, entry: str, existing: os.stat_result | None, *, force: bool, name: Name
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
    if sys.platform == "win32":
        raise posix_only()
    return bool(os.fstatvfs(fd).f_flag & os.ST_RDONLY)


def _may(place: Place, entry: str, mode: int) -> bool:
    effective = os.access in os.supports_effective_ids
    return os.access(place.at(entry), mode, effective_ids=effective, dir_fd=place.fd)


def _sticky_forbids(directory: os.stat_result, existing: os.stat_result) -> bool:
    """Whether a sticky directory keeps us from replacing a file that someone else owns."""
    if sys.platform == "win32":
        raise posix_only()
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
    if sys.platform == "win32":
        raise posix_only()
    effective = _process_status(b"CapEff:", 16)
    if effective is None:
        return os.geteuid() == 0
    return bool(effective >> _CAP_FOWNER & 1)


def current_umask() -> int:
    """The umask, read without changing it where the system tells it (Linux 4.7 and later).
    Elsewhere it is set and put back, one thread at a time: two threads doing that at once could
    each put back what the other set."""
    umask = _process_status(b"Umask:", 8)
    if umask is not None:
        return umask
    with _UMASK_LOCK:
        previous = os.umask(0o077)
        os.umask(previous)
    return previous


def settle(fd: int, kept: Kept | None, *, private: bool, umask: int, name: Name) -> None:
    """Give the pending file `fd` what it keeps of the file it replaces: owner and group where
    allowed, extended attributes, mode. With nothing to keep, a new file gets 0600 when private,
    else 0666 less the umask. Windows: see Place.replace and Pending.open."""
    if sys.platform == "win32" or _windows.ACTIVE:
        return
    if kept is None:
        os.fchmod(fd, PRIVATE_MODE if private else _NEW_FILE_MODE & ~umask)
        return
    # In this order: a change of owner drops some attributes (file capabilities), and once the
    # file is given away only its new owner may change its attributes and mode.
    _copy_owner(fd, kept.info)
    if kept.fd is not None:
        copy_attributes(kept.fd, fd, name)
    os.fchmod(fd, stat.S_IMODE(kept.info.st_mode))


def _copy_owner(fd: int, existing: os.stat_result) -> None:
    if sys.platform == "win32":
        raise posix_only()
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


def copy_attributes(source: int, target: int, name: Name) -> None:
    """Copy the extended attributes of the file open as `source` (POSIX ACLs and security labels
    among them) to `target`, as far as the system allows. One that cannot be copied is left
    behind, unless it decides who may read the file and `target` would end up without it: that
    fails, naming `name`, before anything is replaced."""
    if sys.platform != "linux":
        return  # the interpreter gives extended attributes on Linux only
    origin = _attribute_path(source)
    try:
        attributes = os.listxattr(origin)
    except OSError:
        return  # none here, or none that can be read
    for attribute in attributes:
        try:
            os.setxattr(target, attribute, os.getxattr(origin, attribute))
        except OSError as exc:
            if attribute in _ACCESS_ATTRIBUTES and not _same_attribute(origin, target, attribute):
                raise AttributeNotKept(
                    exc.errno, f"cannot keep {attribute} of the file it replaces: "
                    f"{os.strerror(exc.errno or errno.EPERM)}", name) from None


def _attribute_path(fd: int) -> str | int:
    """Where to read the attributes of the file open as `fd`: a descriptor opened with O_PATH
    gives none itself, but its entry in /proc reaches the same file."""
    return f"/proc/self/fd/{fd}" if _PATH_ONLY else fd


def _same_attribute(origin: str | int, target: int, attribute: str) -> bool:
    if sys.platform != "linux":
        return False
    try:
        return os.getxattr(target, attribute) == os.getxattr(origin, attribute)
    except OSError:
        return False

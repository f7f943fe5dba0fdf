"""Who may replace a file, and what the file that takes its place keeps of it.

The checks run when an output is opened, so that a job fails before any work with the reason its
commit would meet. What a replacing file keeps (mode, owner, group) is applied to the pending
file before it is put in place.
"""

from __future__ import annotations

import errno
import os
import stat

from talvik import _windows
from talvik._system import os_error

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from talvik._pending import Place
    from talvik._system import Name

PRIVATE_MODE = 0o600
_NEW_FILE_MODE = 0o666
_CAP_FOWNER = 3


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
    return bool(os.fstatvfs(fd).f_flag & os.ST_RDONLY)


def _may(place: Place, entry: str, mode: int) -> bool:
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


def current_umask() -> int:
    """The umask, read without changing it where the system tells it (Linux 4.7 and later)."""
    umask = _process_status(b"Umask:", 8)
    if umask is not None:
        return umask
    previous = os.umask(0o077)
    os.umask(previous)
    return previous


def settle_mode(fd: int, existing: os.stat_result | None, private: bool, umask: int) -> None:
    """A replaced file keeps its mode, and its owner and group where allowed; a new one gets
    0600 when private, else 0666 less the umask. Windows: see Place.replace and Pending.open."""
    if _windows.ACTIVE:
        return
    if existing is None:
        os.fchmod(fd, PRIVATE_MODE if private else _NEW_FILE_MODE & ~umask)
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

"""What an input or output argument stands for: a descriptor the caller holds, or a path.

"-" is the standard stream of its side; an int or a binary file object is the caller's
descriptor; any other name is a path, unless it names one of this process's descriptors.
"""

from __future__ import annotations

import os
import sys

from talvik import _windows

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from typing import IO

    from talvik._types import Name
    from talvik._types import FileArgument as Target

STANDARD_STREAM = "-"
STANDARD_INPUT = 0
STANDARD_OUTPUT = 1
# How many symbolic links a resolution follows before it gives up, as Linux does (ELOOP).
_MAX_LINKS = 40


def descriptor_named(name: str, standard: int) -> int | None:
    """The open descriptor that `name` stands for: `standard` for '-'; N for a name whose
    resolution ends on entry N of this process's descriptor directory; None for any other name.

    /dev/fd/N, /dev/stdout, /proc/self/fd/N, /proc/thread-self/fd/N, /proc/PID/task/TID/fd/N,
    `//dev/./fd/N`, `../../dev/fd/N` and a symbolic link to any of them all resolve there. Another
    process's descriptor directory is a directory like any other.
    """
    if name == STANDARD_STREAM:
        return standard
    if _windows.ACTIVE:
        return None
    return _descriptor_reached(name)


def _descriptor_reached(path: str) -> int | None:
    """Follow `path` link by link until its last part is an entry of this process's descriptor
    directory (its number), or a name that is no link (None). The directories on the way are
    left to the system to resolve, `..` after a link included."""
    for _ in range(_MAX_LINKS):
        head, tail = os.path.split(path)
        if _is_descriptor_number(tail) and _lists_own_descriptors(head or os.curdir):
            return int(tail)
        try:
            target = os.readlink(path)
        except (OSError, ValueError):
            return None  # not a link, or no such name: a path
        path = os.path.join(head, target)
    return None


def _is_descriptor_number(entry: str) -> bool:
    """Whether `entry` is spelled as a descriptor directory spells its entries: no sign, no
    leading zero."""
    return entry.isascii() and entry.isdigit() and str(int(entry)) == entry


def _lists_own_descriptors(directory: str) -> bool:
    """Whether `directory` shows this process's descriptors, by whatever path it is reached: a
    pipe made just now, which no other process holds, appears in it under its number."""
    try:
        read_end, write_end = os.pipe()
    except OSError:
        return False
    try:
        shown = os.stat(os.path.join(directory, str(read_end)))
        return os.path.samestat(shown, os.fstat(read_end))
    except (OSError, ValueError):
        return False
    finally:
        os.close(read_end)
        os.close(write_end)


class Held:
    """A descriptor the caller holds, by the name the caller gave it."""

    __slots__ = ("fd", "name", "file")

    def __init__(self, fd: int, name: Name, file: IO[bytes] | None) -> None:
        self.fd = fd
        self.name = name
        self.file = file


def held_or_path(target: Target, standard: int) -> Held | str | bytes:
    """The descriptor that `target` stands for, or else the path it names."""
    if isinstance(target, bool):
        raise TypeError(f"expected a path, a descriptor or a file object, not {target!r}")
    if isinstance(target, int):
        _flush_standard_streams(target)
        return Held(target, target, None)
    if not isinstance(target, (str, bytes, os.PathLike)):
        fd = target.fileno()
        _flush_standard_streams(fd)
        name = getattr(target, "name", fd)
        return Held(fd, name if isinstance(name, (str, bytes, int)) else fd, target)
    path = os.fspath(target)
    number = descriptor_named(os.fsdecode(path), standard)
    if number is None:
        return path
    _flush_standard_streams(number)
    return Held(number, path, None)


def _flush_standard_streams(fd: int) -> None:
    """What Python buffered for the same descriptor goes first, as the caller wrote it first."""
    for stream in (sys.stdout, sys.stderr):
        try:
            if stream is not None and stream.fileno() == fd:
                stream.flush()
        except (OSError, ValueError):
            pass  # closed, or not backed by a descriptor

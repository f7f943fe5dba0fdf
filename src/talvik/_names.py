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

    from talvik._system import Name
    from talvik._types import FileArgument as Target

STANDARD_STREAM = "-"
STANDARD_INPUT = 0
STANDARD_OUTPUT = 1
_DESCRIPTOR_NAMES = {"/dev/stdin": 0, "/dev/stdout": 1, "/dev/stderr": 2}


def descriptor_named(name: str, standard: int) -> int | None:
    """The open descriptor that `name` stands for: `standard` for '-', N for /dev/fd/N and its
    aliases; None for any other name."""
    if name == STANDARD_STREAM:
        return standard
    if _windows.ACTIVE:
        return None
    if name in _DESCRIPTOR_NAMES:
        return _DESCRIPTOR_NAMES[name]
    for directory in ("/dev/fd/", "/proc/self/fd/", f"/proc/{os.getpid()}/fd/"):
        number = name.removeprefix(directory)
        if number != name and number.isascii() and number.isdigit():
            return int(number)
    return None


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

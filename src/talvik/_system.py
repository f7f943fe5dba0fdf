"""Small helpers around system calls, shared by the units that open inputs and outputs.

Every error is an OSError of the system's kind and errno, naming the path as the caller gave it
(bytes stay bytes), never a name derived from it.
"""

from __future__ import annotations

import errno
import os

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from talvik._types import Name


def os_error(kind: type[OSError], code: int, filename: Name) -> OSError:
    """An error as the system would raise it for `filename`."""
    return kind(code, os.strerror(code), filename)


def renamed_error(exc: OSError, filename: Name) -> OSError:
    """The same failure, naming the path the caller gave rather than one derived from it."""
    if exc.errno is None:
        return exc
    return os_error(type(exc), exc.errno, filename)


def close_quietly(fd: int) -> None:
    try:
        os.close(fd)
    except OSError:
        pass


def path_separators() -> tuple[str, ...]:
    return (os.sep,) if os.altsep is None else (os.sep, os.altsep)


def posix_only() -> OSError:
    """The error of a POSIX-only function reached on Windows. Such a function starts with
    `if sys.platform == "win32": raise posix_only()`, which also tells a type checker for
    Windows to pass over the rest of it."""
    return OSError(errno.ENOSYS, "not available on Windows")

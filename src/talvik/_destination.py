"""Where data comes from and where it lands, decided once from what is actually opened.

An output is one of three kinds:

- "descriptor": one the caller already holds (`-`, an int, a binary file object, or a name that
  resolves to one of the process's descriptors: /dev/stdout, /dev/fd/N, /proc/self/fd/N, ...).
  It is written at its position, honouring O_APPEND, and never replaced, truncated or reopened
  by name; an int or a name is written through a duplicate, which shares both.
- "stream": a FIFO, socket, character or block device named by a path, opened in place.
- "file": a regular file by name, written as a pending file (talvik._pending) and committed
  atomically.

Which names stand for a descriptor is talvik._names' to say; who may replace a file, and what
the new file keeps of the old, talvik._permissions'. Every error is an OSError of the system's
kind and errno, naming the path as the caller gave it (bytes stay bytes), never a temporary.
"""

from __future__ import annotations

import errno
import os
import sys
import stat
import time
from collections.abc import Callable

from talvik import _windows
from talvik._names import STANDARD_INPUT, STANDARD_OUTPUT, STANDARD_STREAM, Held
from talvik._names import descriptor_named, held_or_path
from talvik._pending import TEMPORARY_MARK, Pending
from talvik._system import close_quietly, os_error, path_separators, renamed_error

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from types import TracebackType
    from typing import IO, Self

    from talvik._types import Name
    from talvik._types import FileArgument as Target

try:
    import fcntl
    import select
except ImportError:  # Windows, which has neither descriptor flags of this kind nor FIFOs
    pass

RETRY_SECONDS = 0.005
KIND_DESCRIPTOR = "descriptor"
KIND_STREAM = "stream"
KIND_FILE = "file"

_NOINHERIT = getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NOINHERIT", 0)
_BINARY = getattr(os, "O_BINARY", 0)
_NONBLOCK = getattr(os, "O_NONBLOCK", 0)
_NOCTTY = getattr(os, "O_NOCTTY", 0)
_SOURCE_FLAGS = os.O_RDONLY | _NONBLOCK | _NOCTTY | _NOINHERIT | _BINARY
_STREAM_FLAGS = os.O_WRONLY | _NONBLOCK | _NOCTTY | _NOINHERIT | _BINARY

__all__ = [
    "KIND_DESCRIPTOR", "KIND_FILE", "KIND_STREAM", "STANDARD_STREAM", "TEMPORARY_MARK",
    "Destination", "Source", "descriptor_named", "open_destination", "open_source", "os_error",
    "path_separators", "renamed_error",
]


def _no_wait() -> None:
    pass


class _Opened:
    """A descriptor with the name the caller gave it. `owned`: opened here from a path;
    otherwise the caller's, worked on through a duplicate, or through a file object's own
    descriptor, whose position the file object is brought to when done."""

    def __init__(
        self, fd: int, name: Name, info: os.stat_result, *, owned: bool, file: IO[bytes] | None
    ) -> None:
        self.fd = fd
        self.name = name
        self.info = info
        self.owned = owned
        self._file = file

    def _let_go(self) -> None:
        if self._file is None:
            close_quietly(self.fd)
        else:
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
        if sys.platform == "win32" or not (self.owned and stat.S_ISFIFO(self.info.st_mode)):
            return  # Windows: a named pipe's read waits in the system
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
        sync: bool = False, pending: Pending | None = None, file: IO[bytes] | None = None,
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
    """Open an input: a descriptor the caller holds is read at its position; a path is opened
    here without waiting (a FIFO waits for its writer in Source.ready())."""
    name = held_or_path(source, STANDARD_INPUT)
    if isinstance(name, Held):
        file = name.file
        fd, info = _open_held(name, writing=False)
        if file is not None and file.seekable():
            os.lseek(fd, file.tell(), os.SEEK_SET)  # a buffered reader may have read ahead
        return Source(fd, name.name, info, owned=False, wait=wait, file=file)
    try:
        fd = os.open(name, _SOURCE_FLAGS)
    except OSError as exc:
        if _windows.ACTIVE and isinstance(exc, PermissionError) and os.path.isdir(name):
            # Windows opens no directory as a file, and says only that access is denied.
            raise os_error(IsADirectoryError, errno.EISDIR, name) from None
        raise renamed_error(exc, name) from None
    try:
        info = _opened_status(fd, name)
    except BaseException:
        os.close(fd)
        raise
    return Source(fd, name, info, owned=True, wait=wait)


def open_destination(
    target: Target, *, private: bool = False, force: bool = False, exclusive: bool = False,
    wait: Callable[[], None] = _no_wait,
) -> Destination:
    """Open an output, or fail before any work with the reason that writing it would meet.

    `private`: a new file is readable by its owner only (decrypted data); `force`: replace an
    existing file that the caller may not write; `exclusive`: the commit of a file refuses a name
    that exists by then (FileExistsError) rather than replacing it. `wait` is called between tries while a FIFO has
    no reader yet; what it raises ends the wait.
    """
    name = held_or_path(target, STANDARD_OUTPUT)
    if isinstance(name, Held):
        file = name.file
        if file is not None:
            file.flush()
        fd, info = _open_held(name, writing=True)
        return Destination(fd, name.name, KIND_DESCRIPTOR, info, owned=False, file=file)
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
    pending = Pending.open(path, name, private=private, force=force, exclusive=exclusive)
    return Destination(
        pending.fd, name, KIND_FILE, os.fstat(pending.fd), owned=True,
        sync=pending.replaces is not None, pending=pending,
    )


def _open_held(held: Held, *, writing: bool) -> tuple[int, os.stat_result]:
    """The descriptor to work on, and its status: a file object's own, else a duplicate of the
    caller's descriptor, which shares its position and O_APPEND and is closed when done."""
    if held.file is not None:
        return held.fd, _held_status(held.fd, held.name, writing=writing)
    try:
        fd = os.dup(held.fd)
    except OSError as exc:
        raise renamed_error(exc, held.name) from None
    try:
        return fd, _held_status(fd, held.name, writing=writing)
    except BaseException:
        os.close(fd)
        raise


def _held_status(fd: int, name: Name, *, writing: bool) -> os.stat_result:
    """The status of a descriptor the caller holds, once it has shown it can be used this way."""
    try:
        info = os.fstat(fd)
        if sys.platform != "win32" and not _windows.ACTIVE:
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
    if _NONBLOCK and sys.platform != "win32":  # Windows has no O_NONBLOCK: nothing to undo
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

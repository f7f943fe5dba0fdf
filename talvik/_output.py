"""Output files that appear whole or not at all.

The core opens its output path itself and leaves whatever it wrote when it fails, so the command
line never hands it the real destination: the core writes into a private directory next to the
destination, and the result is moved into place only after the operation has succeeded.
"""

import errno
import os
import tempfile
from types import TracebackType

# A long destination name plus the random part could exceed the file system's name limit.
_NAME_HINT_LENGTH = 64
_DISCARD_ATTEMPTS = 5


class PendingOutput:
    """A place to write `destination` that replaces it only on commit().

    Used as a context manager, the pending output is discarded unless it was committed, so an
    existing destination survives every failure.
    """

    def __init__(self, destination: str) -> None:
        self.destination = destination
        parent, name = os.path.split(os.path.abspath(destination))
        self._directory = tempfile.mkdtemp(
            prefix=f".{name[:_NAME_HINT_LENGTH]}.", suffix=".talvik-tmp", dir=parent
        )
        self.path = os.path.join(self._directory, name)
        self._done = False

    def size(self) -> int:
        """Bytes written so far (0 until the core has created the file)."""
        try:
            return os.stat(self.path).st_size
        except FileNotFoundError:
            return 0

    def commit(self) -> None:
        """Make the written file durable and move it over the destination."""
        fd = os.open(self.path, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(self.path, self.destination)
        os.rmdir(self._directory)
        self._done = True
        _sync_directory(os.path.dirname(os.path.abspath(self.destination)))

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
                if exc.errno != errno.ENOTEMPTY:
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

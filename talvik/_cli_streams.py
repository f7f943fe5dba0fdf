"""Standard input and output, pipes and devices as the command's IN and OUT.

The core opens its input and output by name. A stream is handed to it as one end of a pipe of our
own, named /dev/fd/N, and a thread copies between that pipe and the stream. So:

- a descriptor is used as it is: standard output opened for appending (`>> log`) keeps appending
  where a reopened /dev/stdout would be truncated, and sockets, which cannot be opened again by
  name, work too;
- a failure on the stream is seen here with its cause (the reader went away, the disk is full);
- the bytes that pass are counted for the progress line, and decrypted data bound for a terminal
  is checked to be text.

Measured against the core reading or writing a pipe itself, the copy costs nothing: the larger
buffer of our own pipe keeps the core from waiting on the other process.
"""

import codecs
import os
import re
import stat
import threading
from collections.abc import Callable

from talvik._cli_messages import quote

STANDARD_STREAM = "-"
_DESCRIPTOR_NAMES = {"/dev/stdin": 0, "/dev/stdout": 1, "/dev/stderr": 2}
_DESCRIPTOR_DIRECTORIES = ("/dev/fd/", "/proc/self/fd/")
_COPY_CHUNK = 1 << 20
_F_SETPIPE_SZ = 1031  # Linux; not exported by the fcntl module
# Terminal control sequences start with these; decrypted data holding them is not shown as text.
_CONTROL_CHARACTERS = re.compile("[\x00-\x08\x0b\x0e-\x1f\x7f-\x9f]")


def streams_supported() -> bool:
    """Whether the core can be given a descriptor by name on this system."""
    return os.name == "posix" and os.path.isdir("/dev/fd")


def descriptor_named(name: str, standard: int) -> int | None:
    """The open descriptor that `name` stands for: `standard` for '-', N for /dev/fd/N and its
    aliases; None for any other name."""
    if name == STANDARD_STREAM:
        return standard
    if os.name != "posix":
        return None
    if name in _DESCRIPTOR_NAMES:
        return _DESCRIPTOR_NAMES[name]
    for directory in _DESCRIPTOR_DIRECTORIES:
        number = name.removeprefix(directory)
        if number != name and number.isdigit():
            return int(number)
    return None


def is_stream_mode(mode: int) -> bool:
    return stat.S_ISFIFO(mode) or stat.S_ISCHR(mode) or stat.S_ISSOCK(mode)


class StreamFailure(Exception):
    """Reading or writing a stream failed; `error` says why."""

    def __init__(self, action: str, name: str, error: OSError) -> None:
        super().__init__(f"cannot {action} {quote(name)}: {error.strerror}")
        self.error = error


class NotText(Exception):
    """Data bound for a terminal is not text."""


class Stream:
    """A stream named on the command line: a descriptor used as it is, or a path opened here."""

    def __init__(self, name: str, descriptor: int | None) -> None:
        self.name = name
        self.descriptor = descriptor

    def open(self, flags: int) -> int:
        if self.descriptor is not None:
            return self.descriptor
        return os.open(self.name, flags | os.O_NOCTTY | os.O_CLOEXEC)

    def close(self, fd: int) -> None:
        if fd != self.descriptor:
            os.close(fd)

    def is_terminal(self) -> bool:
        """Whether writing here would show the bytes on a terminal."""
        if self.descriptor is not None:
            return os.isatty(self.descriptor)
        try:
            if not stat.S_ISCHR(os.stat(self.name).st_mode):
                return False  # opening a named pipe here would wait for its reader
            fd = self.open(os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            return False  # told when the copy opens it
        try:
            return os.isatty(fd)
        finally:
            self.close(fd)


class TextCheck:
    """Raises NotText at the first chunk that is not UTF-8 text without control characters
    (other than tab, line feed, form feed and carriage return)."""

    def __init__(self) -> None:
        self._decoder = codecs.getincrementaldecoder("utf-8")()

    def __call__(self, chunk: bytes) -> None:
        try:
            text = self._decoder.decode(chunk)
        except UnicodeDecodeError:
            raise NotText from None
        if _CONTROL_CHARACTERS.search(text):
            raise NotText


class _Copy:
    """One thread copying from a descriptor to another, recording why it stopped early."""

    def __init__(self, name: str) -> None:
        self.copied = 0
        self.failure: BaseException | None = None
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)

    def start(self) -> None:
        self._thread.start()

    def done(self) -> bool:
        return not self._thread.is_alive()

    def join(self) -> None:
        self._thread.join()

    def _run(self) -> None:
        raise NotImplementedError

    def _pump(
        self, source: int, target: int, check: Callable[[bytes], None] | None = None
    ) -> tuple[OSError | None, OSError | None]:
        """Copy until `source` ends; (read error, write error), at most one of them set."""
        buffer = bytearray(_COPY_CHUNK)
        view = memoryview(buffer)
        while True:
            try:
                count = os.readv(source, [buffer])
            except OSError as exc:
                return exc, None
            if count == 0:
                return None, None
            if check is not None:
                check(bytes(view[:count]))
            pending = view[:count]
            while pending:
                try:
                    pending = pending[os.write(target, pending) :]
                except OSError as exc:
                    return None, exc
            self.copied += count


class InputPipe(_Copy):
    """Feeds `stream` to the core, which reads `path`: first `prefix` (bytes already read from the
    stream), then everything the stream still holds."""

    def __init__(self, stream: Stream, prefix: bytes = b"", opened: int | None = None) -> None:
        super().__init__("talvik-input")
        self._stream = stream
        self._prefix = prefix
        self._opened = opened
        self._read_end, self._write_end = os.pipe()
        _enlarge(self._write_end)
        self.path = f"/dev/fd/{self._read_end}"

    def _run(self) -> None:
        try:
            fd = self._opened if self._opened is not None else self._stream.open(os.O_RDONLY)
        except OSError as exc:
            self.failure = StreamFailure("read", self._stream.name, exc)
            os.close(self._write_end)
            return
        try:
            _write_all(self._write_end, self._prefix)
            read_error, _ = self._pump(fd, self._write_end)
            if read_error is not None:
                self.failure = StreamFailure("read", self._stream.name, read_error)
        except OSError:
            pass  # the core stopped reading: it reports why
        finally:
            self._stream.close(fd)
            # The failure is recorded first: the core sees the input end only after it.
            os.close(self._write_end)

    def release(self) -> None:
        """Once the core has returned: close our read end, so that a copy still writing stops."""
        os.close(self._read_end)


class OutputPipe(_Copy):
    """Carries what the core writes to `path` on to `stream`."""

    def __init__(self, stream: Stream, check: Callable[[bytes], None] | None = None) -> None:
        super().__init__("talvik-output")
        self._stream = stream
        self._check = check
        self._read_end, self._write_end = os.pipe()
        _enlarge(self._write_end)
        self.path = f"/dev/fd/{self._write_end}"

    def _run(self) -> None:
        try:
            fd = self._stream.open(os.O_WRONLY)
        except OSError as exc:
            self.failure = StreamFailure("write", self._stream.name, exc)
            os.close(self._read_end)
            return
        try:
            _, write_error = self._pump(self._read_end, fd, self._check)
            if write_error is not None:
                self.failure = StreamFailure("write", self._stream.name, write_error)
        except NotText as exc:
            self.failure = exc
        finally:
            self._stream.close(fd)
            # Once no one reads it, the core's next write to the pipe fails instead of waiting.
            os.close(self._read_end)

    def release(self) -> None:
        """Once the core has returned: close our write end, so that the copy sees the end."""
        os.close(self._write_end)


def read_prefix(fd: int, size: int) -> bytes:
    """Up to `size` bytes from `fd`, fewer only where it ends."""
    data = bytearray()
    while len(data) < size:
        chunk = os.read(fd, size - len(data))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view) :]


def _enlarge(fd: int) -> None:
    """A larger pipe buffer lets the core and the other process run with less waiting."""
    try:
        import fcntl  # POSIX only

        fcntl.fcntl(fd, _F_SETPIPE_SZ, _COPY_CHUNK)
    except (ImportError, OSError):
        pass  # not Linux, or above the system's limit: the default buffer works too


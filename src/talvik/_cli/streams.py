"""Decrypted data bound for a terminal: shown only while it is text.

Everything else goes from the core to its descriptor directly. A terminal would act on control
sequences in decrypted bytes (or show noise), so for one the job writes into a pipe of ours and a
thread passes the bytes on while they are UTF-8 text without control characters.
"""

import codecs
import contextlib
import os
import re
import threading

from talvik._destination import Destination
from talvik._errors import ThreadsUnavailable

_COPY_CHUNK = 1 << 16
# Terminal control sequences start with these; decrypted data holding them is not shown as text.
_CONTROL_CHARACTERS = re.compile("[\x00-\x08\x0b\x0e-\x1f\x7f-\x9f]")


class NotText(Exception):
    """Data bound for a terminal is not text."""


class TextCheck:
    """Raises NotText at the first chunk that is not UTF-8 text without control characters
    (other than tab, line feed, form feed and carriage return)."""

    def __init__(self) -> None:
        self._decoder = codecs.getincrementaldecoder("utf-8")()

    def __call__(self, chunk: bytes, final: bool = False) -> None:
        try:
            text = self._decoder.decode(chunk, final)
        except UnicodeDecodeError:
            raise NotText from None
        if _CONTROL_CHARACTERS.search(text):
            raise NotText


class TerminalRelay:
    """Stands in for a terminal `destination` as the job's output: the job writes `fd`, and the
    bytes reach the terminal as long as they are text. commit() waits for the last of them and
    raises NotText, or the terminal's OSError, if the relay stopped early."""

    def __init__(self, destination: Destination) -> None:
        self._destination = destination
        self.name = destination.name
        self.replaces: tuple[int, int] | None = None
        self.sync = False
        self._read_end, self.fd = os.pipe()
        self.failure: BaseException | None = None
        self._ends_line = True  # what was shown so far ends with a line break, or is nothing
        self._thread = threading.Thread(target=self._copy, name="talvik-terminal", daemon=True)
        try:
            self._thread.start()
        except RuntimeError as exc:  # the only RuntimeError start() raises
            os.close(self._read_end)
            os.close(self.fd)
            raise ThreadsUnavailable from exc

    def commit(self) -> None:
        self.close()
        if self.failure is not None:
            raise self.failure

    def close(self) -> None:
        """Let the relay see the end, and wait for it."""
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
        self._thread.join()

    def end_line(self) -> None:
        """End a line of text left unfinished on the terminal (once the relay has stopped)."""
        if not self._ends_line:
            self._ends_line = True
            with contextlib.suppress(OSError):
                os.write(self._destination.fd, b"\n")

    def _copy(self) -> None:
        check = TextCheck()
        try:
            while chunk := os.read(self._read_end, _COPY_CHUNK):
                check(chunk)
                view = memoryview(chunk)
                while view:
                    view = view[os.write(self._destination.fd, view) :]
                self._ends_line = chunk.endswith(b"\n")
            check(b"", final=True)
        except (NotText, OSError) as exc:
            self.failure = exc
        finally:
            # Once no one reads the pipe, the job's next write fails instead of waiting.
            os.close(self._read_end)

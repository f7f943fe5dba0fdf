"""talvik rekey: a container's password changed in place, in one pass and with no plaintext on
disk.

The container is decrypted on a thread into a pipe that the encryption, on the calling thread,
reads; the new container goes to a pending file that replaces the old one only once the whole
payload is through and the decryption has succeeded. The current password is checked (the
decryption has started writing, or has ended) before the new one is asked for.
"""

from __future__ import annotations

import argparse
import os
import select
import sys
import threading

from talvik import _windows
from talvik._cli.job import (
    Command,
    check_work,
    opened,
    raise_for,
    read_header,
    run_with_progress,
)
from talvik._cli.messages import CliError, ExitCode, quote
from talvik._container import usable_cost
from talvik._destination import KIND_FILE, Destination, Source, open_source
from talvik._files import FileJob, payload_size, run_job

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from talvik._types import PasswordSource


def run_rekey(args: argparse.Namespace, current: PasswordSource, new: PasswordSource) -> ExitCode:
    args.input = args.output = args.file
    decrypting = Command(args, False, current, lambda _: None, label="rekey")
    encrypting = Command(args, True, new, lambda _: None, label="rekey")
    job = FileJob(
        function="rekey", source=args.file, destination=args.file, password=b"", cost=None,
        threads=args.threads, io_buf_mb=args.io_buf_mb,
    )
    with opened(job, private=False) as (source, destination):
        _require_replaceable(source, destination, args.file)
        header, raw = read_header(job, source)
        check_work(args, header)
        job.password = current(None)
        total = payload_size(source)
        read_end, write_end = os.pipe()
        decryption = _Decryption(job, source, write_end, raw)
        try:
            decryption.start()
            _wait_for_verification(read_end, decryption, decrypting, source, destination)
            cost = usable_cost(header) if args.cost is None else args.cost
            renewed = FileJob(
                function="rekey", source=read_end, destination=args.file, password=new(None),
                cost=cost, threads=args.threads, io_buf_mb=args.io_buf_mb,
            )
            with open_source(read_end) as plain:
                gate = _AfterDecryption(destination, decryption)
                try:
                    run_with_progress(
                        encrypting, lambda report: run_job(renewed, plain, gate, None, None, report),
                        source, destination, total, f"deriving the new key (cost {cost})...",
                        quiet=args.quiet,
                    )
                except _DecryptionFailed as failed:
                    raise_for(failed.error, decrypting, source, destination)
                    raise failed.error from None
        finally:
            decryption.stop(read_end)
    return ExitCode.OK


def _require_replaceable(source: Source, destination: Destination, name: str) -> None:
    """FILE must be a regular file by name, opened as the very file that the commit replaces."""
    identity = (source.info.st_dev, source.info.st_ino)
    if destination.kind != KIND_FILE or destination.replaces != identity:
        raise CliError(
            ExitCode.USAGE,
            f"{quote(name)} is not a file by name, which rekey needs to replace it",
        )


def _wait_for_verification(
    read_end: int, decryption: _Decryption, command: Command, source: Source,
    destination: Destination,
) -> None:
    """Wait until the decryption has written (the password was right) or ended; a failure is
    the command's, before the new password is asked for. Windows polls no pipe: there the pipe
    is peeked at."""
    if sys.platform == "win32":
        if _windows.wait_for_pipe(read_end):
            return
    else:
        poller = select.poll()
        poller.register(read_end, select.POLLIN | select.POLLHUP | select.POLLERR)
        if any(event & select.POLLIN for _, event in poller.poll()):
            return
    decryption.join()
    if decryption.error is not None:
        raise_for(decryption.error, command, source, destination)
        raise decryption.error


class _Decryption:
    """The container decrypted on a thread into the pipe's `write_end`, which it closes when done;
    `error` is what stopped it."""

    def __init__(self, job: FileJob, source: Source, write_end: int, header: bytes) -> None:
        self._job = job
        self._source = source
        self._output = _PipeEnd(write_end)
        self._header = header
        self._cancel = threading.Event()
        self.error: BaseException | None = None
        self._thread = threading.Thread(target=self._run, name="talvik-rekey", daemon=True)

    def start(self) -> None:
        self._thread.start()

    def join(self) -> None:
        self._thread.join()

    def stop(self, read_end: int) -> None:
        """Stop it wherever it is: cancelled while it derives the key, and a write that nobody
        reads fails."""
        self._cancel.set()
        os.close(read_end)
        self._thread.join()

    def _run(self) -> None:
        try:
            run_job(self._job, self._source, self._output, self._header, self._cancel, None)
        except BaseException as exc:  # handed to the calling thread
            self.error = exc
        finally:
            os.close(self._output.fd)


class _PipeEnd:
    """The decryption's output: the pipe, written as it comes."""

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self.name: str | bytes | int = "-"
        self.replaces: tuple[int, int] | None = None
        self.sync = False

    def commit(self) -> None:
        pass


class _DecryptionFailed(Exception):
    def __init__(self, error: BaseException) -> None:
        super().__init__(str(error))
        self.error = error


class _AfterDecryption:
    """The pending FILE as the encryption's output: committed only once the decryption has
    ended well, so that a payload cut short by a failure never replaces the file."""

    def __init__(self, destination: Destination, decryption: _Decryption) -> None:
        self._destination = destination
        self._decryption = decryption
        self.fd = destination.fd
        self.name = destination.name
        self.replaces = destination.replaces
        self.sync = destination.sync

    def commit(self) -> None:
        self._decryption.join()
        if self._decryption.error is not None:
            raise _DecryptionFailed(self._decryption.error)
        self._destination.commit()

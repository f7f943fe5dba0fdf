"""Containers in files: encrypt_file and decrypt_file, each run as one job of the core.

Where the data comes from and where it lands is decided once, from what is opened
(talvik._destination): a descriptor the caller holds is written through, a stream or device in
place, a regular file by a pending file that replaces it only once complete. The core then works
on the two descriptors and says which step failed and why; its errors name the caller's paths.
The command line runs its encrypt and decrypt through the same steps.
"""

from __future__ import annotations

import os
import stat
from collections.abc import Callable, Iterator
from contextlib import ExitStack, contextmanager

from talvik import _checks as check
from talvik import _objects
from talvik._container import ContainerHeader, check_work_limit, read_header_from
from talvik._core import DEFAULT_CHUNK_MIB, DEFAULT_COST, ext
from talvik._destination import Destination, Source, open_destination, open_source
from talvik._destination import renamed_error
from talvik._errors import SAME_FILE, MalformedContainer, SameFile
from talvik._runner import raise_if_cancelled, run

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from typing import IO

    from talvik._types import CancelFlag, FileArgument, Output, Poll, Progress, Text

NOT_A_CONTAINER = "the input is not a TALVIK01 container"


class FileJob:
    """Checked arguments of one file operation."""

    # A plain class rather than a dataclass, whose module takes long to import.
    __slots__ = ("function", "source", "destination", "password", "cost", "threads", "io_buf_mb")

    def __init__(
        self, *, function: str, source: FileArgument, destination: FileArgument, password: bytes,
        cost: int | None, threads: int, io_buf_mb: int,
    ) -> None:
        self.function = function
        self.source = source
        self.destination = destination
        self.password = password
        self.cost = cost  # None: decryption, which reads the cost from the container
        self.threads = threads
        self.io_buf_mb = io_buf_mb


def encrypt_file(
    input_file: FileArgument,
    output_file: FileArgument,
    password: Text,
    cost: int = DEFAULT_COST,
    threads: int = 1,
    io_buf_mb: int = DEFAULT_CHUNK_MIB,
    *,
    cancel: CancelFlag | None = None,
    progress: Progress | None = None,
) -> None:
    """Encrypt a file into a TALVIK01 container file, streaming it in chunks.

    A regular output is written as a pending file beside `output_file` and put in its place only
    once complete and flushed, so an existing file keeps its content on any failure and two
    writers never mix; it keeps its mode (a new one gets 0666 less the umask), and symbolic links
    are written through. A descriptor that the caller holds (an int, a binary file object,
    "/dev/stdout", "/dev/fd/N") is written at its position; a pipe or device in place.

    Args:
        input_file:  The plaintext: a path (str, bytes or os.PathLike), a descriptor (int) or a
                     binary file object; may be a pipe.
        output_file: Where the container goes, in the same forms.
        password:    str (taken as UTF-8), bytes or bytearray; at most 4096 bytes, no NUL byte.
        cost:        Key-derivation work factor from 0 to 30 (default 10).
        threads:     Worker threads for the cipher (default 1; 0 or less: one per CPU
                     this process may run on).
        io_buf_mb:   The unit of work shared among the workers, in MiB (default 4; 0 or less: 4).
        cancel:      None, or an object with is_set() (a threading.Event, say): once it is
                     set, the call stops within milliseconds and raises Cancelled.
        progress:    None, or a callable taking (done, total), the payload bytes written and
                     their total (None while unknown); called in the calling thread at most
                     about 10 times a second, and once at the end with done == total when the
                     total is known. An exception from it stops the call and propagates.

    Raises:
        Cancelled: `cancel` was set; nothing is left of a pending output.
        TypeError: An argument of the wrong type.
        SameFile (a ValueError): Input and output are the same file.
        UnrecordableVerifier (a ValueError): A password too long for a low cost.
        ValueError: A cost outside 0-30, a password over 4096 bytes or with a NUL byte; a NUL
            byte in a path.
        FileNotFoundError, IsADirectoryError, NotADirectoryError, PermissionError,
            BrokenPipeError, OSError: The input cannot be read or the output cannot be written
            (`filename` names it as the caller gave it, `errno` says why).
        MemoryError: Memory could not be had.
    """
    job = _job(
        "encrypt_file", input_file, output_file, password, cost, threads, io_buf_mb,
        encrypting=True,
    )
    flag = check.cancel("encrypt_file", cancel)
    report = check.progress("encrypt_file", progress)
    ahead = _standard_input_ahead(job)
    if ahead or _uses_methods(job):
        _run_through_methods(job, flag, report, None, ahead)
        return
    with open_ends(job, private=False, cancel=flag) as (source, destination):
        run_job(job, source, destination, None, flag, report)


def decrypt_file(
    input_file: FileArgument,
    output_file: FileArgument,
    password: Text,
    threads: int = 1,
    io_buf_mb: int = DEFAULT_CHUNK_MIB,
    *,
    max_cost: int | None = None,
    cancel: CancelFlag | None = None,
    progress: Progress | None = None,
) -> None:
    """Decrypt a TALVIK01 container file made by encrypt_file() or encrypt_bytes().

    The output is written as by encrypt_file(), except that a new file gets the mode 0600: it
    holds the plaintext.

    Args:
        input_file:  The container: a path (str, bytes or os.PathLike), a descriptor (int) or a
                     binary file object; may be a pipe.
        output_file: Where the plaintext goes, in the same forms.
        password:    str (taken as UTF-8), bytes or bytearray; at most 4096 bytes, read up to its
                     first NUL byte as it was when the container was made.
        threads:     Worker threads for the cipher (default 1; 0 or less: one per CPU
                     this process may run on).
        io_buf_mb:   The unit of work shared among the workers, in MiB (default 4; 0 or less: 4).
        max_cost:    None (default) for no limit, or a cost from 0 to 30: refuse before any
                     hashing a container whose key takes more work than one of this cost with a
                     16-byte salt.
        cancel, progress: As for encrypt_file(); progress counts the plaintext's bytes.

    Raises:
        Cancelled: `cancel` was set; nothing is left of a pending output.
        TypeError: An argument of the wrong type.
        WrongPassword (a ValueError): The password does not open the container; the output is
            left as it was.
        MalformedContainer (a ValueError): The input is not a TALVIK01 container.
        WorkLimitExceeded (a ValueError): The container asks for more work than `max_cost`.
        SameFile (a ValueError): Input and output are the same file.
        ValueError: A password over 4096 bytes; a max_cost outside 0-30; a NUL byte in a path.
        FileNotFoundError, IsADirectoryError, NotADirectoryError, PermissionError,
            BrokenPipeError, OSError: As for encrypt_file().
        MemoryError: Memory could not be had.
    """
    job = _job(
        "decrypt_file", input_file, output_file, password, None, threads, io_buf_mb,
        encrypting=False,
    )
    limit = check.max_cost("decrypt_file", max_cost)
    flag = check.cancel("decrypt_file", cancel)
    report = check.progress("decrypt_file", progress)
    ahead = _standard_input_ahead(job)
    if ahead or _uses_methods(job):
        _run_through_methods(job, flag, report, limit, ahead)
        return
    with open_ends(job, private=True, cancel=flag) as (source, destination):
        header, raw = read_header(job, source, flag)
        check_work_limit(header, limit)
        run_job(job, source, destination, raw, flag, report)


@contextmanager
def open_ends(
    job: FileJob, *, private: bool, cancel: CancelFlag | None
) -> Iterator[tuple[Source, Destination]]:
    """The job's source and destination, opened; a pending output is taken back unless committed.

    A FIFO waits for its peer, and `cancel` (or a signal) ends the wait.
    """
    raise_if_cancelled(cancel)

    def wait() -> None:
        raise_if_cancelled(cancel)

    with open_source(job.source, wait=wait) as source:
        with open_destination(job.destination, private=private, wait=wait) as destination:
            source.ready(destination)
            yield source, destination


def read_header(
    job: FileJob, source: Source, cancel: CancelFlag | None
) -> tuple[ContainerHeader, bytes]:
    """The container header at the source's position, read exactly: the payload stays for the
    job. Errors name the source as the caller gave it."""
    try:
        return read_header_from(source.fd, cancel, name=source.name)
    except OSError as exc:
        raise renamed_error(exc, source.name) from None
    except MalformedContainer as exc:
        raise MalformedContainer(f"{job.function}(): {NOT_A_CONTAINER} ({exc})") from None


def run_job(
    job: FileJob, source: Source, destination: Output, header: bytes | None,
    cancel: CancelFlag | None, progress: Progress | None,
) -> None:
    """Run the core's job between the opened ends, then put the output in place.

    `header`: for decryption, the container header already read from the source.
    """
    total = payload_size(source)
    run(lambda poll: _call_core(job, source, destination, header, poll), cancel, progress, total)
    destination.commit()


def _call_core(
    job: FileJob, source: Source, destination: Output, header: bytes | None,
    poll: Poll | None,
) -> None:
    try:
        if job.cost is None:
            ext.decrypt_job(
                source.fd, destination.fd, job.password, job.threads, job.io_buf_mb,
                header=header, source_name=source.name, destination_name=destination.name,
                replaces=destination.replaces, sync=destination.sync, poll=poll,
            )
        else:
            ext.encrypt_job(
                source.fd, destination.fd, job.password, job.cost, job.threads, job.io_buf_mb,
                source_name=source.name, destination_name=destination.name,
                replaces=destination.replaces, sync=destination.sync, poll=poll,
            )
    except SameFile:
        raise SameFile(f"{job.function}(): {SAME_FILE}") from None
    except MalformedContainer:
        raise MalformedContainer(f"{job.function}(): {NOT_A_CONTAINER}") from None


def payload_size(source: Source) -> int | None:
    """What the job will read, when the source tells it: the rest of a regular file."""
    if not source.is_regular:
        return None
    try:
        left = source.info.st_size - os.lseek(source.fd, 0, os.SEEK_CUR)
    except OSError:
        return None
    return max(left, 0)


def _uses_methods(job: FileJob) -> bool:
    """Whether an end is a file object whose descriptor is not where its data is; each such end
    is checked (TypeError naming it) before any work."""
    ends = (("input_file", job.source, False), ("output_file", job.destination, True))
    uses = False
    for name, end, writing in ends:
        if _objects.through_methods(end, reading=not writing):
            _objects.check_object(job.function, name, end, writing=writing)
            uses = True
    return uses


def _standard_input_ahead(job: FileJob) -> bytes:
    """What sys.stdin read ahead of the input, when the input is descriptor 0; it goes first."""
    if not _objects.stands_for_standard_input(job.source):
        return b""
    ahead = _objects.take_standard_input_ahead(job.function)
    if ahead and not isinstance(job.source, (str, bytes, int)):
        job.source = _objects.STANDARD_INPUT  # sys.stdin.buffer, whose buffer is now taken
    return ahead


def _run_through_methods(
    job: FileJob, cancel: CancelFlag | None, progress: Progress | None, max_cost: int | None,
    ahead: bytes = b"",
) -> None:
    """The job piece by piece in Python, through the streaming cipher: the ends that are file
    objects through their methods, the others through their descriptors as the core would.
    `ahead`: bytes of the input that Python read ahead of its descriptor, which go first."""
    watch = _objects.Progressing(cancel, progress)
    source_by_methods = not ahead and _objects.through_methods(job.source, reading=True)
    destination_by_methods = _objects.through_methods(job.destination, reading=False)
    with ExitStack() as stack:
        if source_by_methods:
            source_file: IO[bytes] = job.source  # type: ignore[assignment]
            read = _objects.reader_of(source_file)
        else:
            source = stack.enter_context(open_source(job.source))
            read = _objects.prefixed(ahead, _objects.descriptor_reader(source.fd))
        opened: list[Destination] = []

        def writer() -> Callable[[bytes], None]:
            if destination_by_methods:
                return _objects.writer_of(job.destination)  # type: ignore[arg-type]
            destination = stack.enter_context(
                open_destination(job.destination, private=job.cost is None)
            )
            opened.append(destination)
            return _objects.descriptor_writer(destination.fd)

        if job.cost is None:
            _objects.decrypt_through(
                job.function, source_file if source_by_methods else None, read, writer,
                job.password, job.threads, max_cost, watch,
            )
        else:
            _objects.encrypt_through(
                job.function, read, writer(), job.password, job.cost, job.threads, watch
            )
        if opened:
            opened[0].commit()
        elif callable(flush := getattr(job.destination, "flush", None)):
            flush()


def _job(
    function: str, input_file: object, output_file: object, password: object,
    cost: object | None, threads: object, io_buf_mb: object, *, encrypting: bool,
) -> FileJob:
    """The arguments checked in their order; `cost` is not one of decryption's."""
    source = check.file(function, "input_file", input_file)
    destination = check.file(function, "output_file", output_file)
    if encrypting:
        secret, rounds = check.new_password(function, password), check.cost(function, cost)
    else:
        secret, rounds = check.password(function, password), None
    return FileJob(
        function=function,
        source=source,
        destination=destination,
        password=secret,
        cost=rounds,
        threads=check.integer(function, "threads", threads),
        io_buf_mb=check.integer(function, "io_buf_mb", io_buf_mb),
    )

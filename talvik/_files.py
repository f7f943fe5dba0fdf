"""Containers in files: encrypt_file and decrypt_file, and their direct forms for the command line.

The core reports every failure of a file operation but a wrong password as the same code, so the
package checks what it can before the core runs (the input, the output's place, the header), and
after a failure looks again to name the cause: an OSError of the matching kind with the file
name, not a bare "failed (code -1)".
"""

import errno
import os
import shutil
import stat
from dataclasses import dataclass, replace

from talvik import _arguments as check
from talvik._arguments import PathArgument, Text
from talvik._bytes import UNRECORDABLE_VERIFIER
from talvik._container import (
    MAX_HEADER_SIZE,
    ContainerHeader,
    MalformedContainer,
    check_work_limit,
    read_container_header,
)
from talvik._core import ext
from talvik._destination import os_error, renamed_error
from talvik._output import PendingOutput, is_stream, stat_or_none
from talvik._runner import CancelFlag, Progress, raise_if_cancelled

_CORE_FAILED = "failed (code -1)"
# Up to this cost a long password can give a verifier longer than a container can record (cost 4
# already shortens it enough); trying the key derivation first costs well under a millisecond.
_LONG_VERIFIER_MAX_COST = 5
_DIRECT_PATH_NAMES = ("input_path", "output_path")


@dataclass(frozen=True)
class _Job:
    """Checked arguments of one file operation. The core writes to `write_to`: the output itself,
    or a pending output's path; errors name `output`."""

    function: str
    input: str
    output: str
    write_to: str
    password: bytes
    cost: int | None  # None: decryption, which reads the cost from the container
    threads: int
    io_buf_mb: int


def encrypt_file(
    input_file: PathArgument,
    output_file: PathArgument,
    password: Text,
    cost: int = 10,
    threads: int = 1,
    io_buf_mb: int = 4,
    *,
    cancel: CancelFlag | None = None,
    progress: Progress | None = None,
) -> None:
    """Encrypt a file into a TALVIK01 container file, streaming it in chunks.

    A regular output is written beside `output_file` and moved over it only once complete, so
    an existing file keeps its content on any failure and two writers never mix; it keeps its
    mode (a new one gets 0666 less the umask), and symbolic links are written through. A pipe or
    device is written directly.

    Args:
        input_file:  Path of the plaintext (str, bytes or os.PathLike); may be a pipe.
        output_file: Path of the container (str, bytes or os.PathLike).
        password:    str (taken as UTF-8), bytes or bytearray; at most 4096 bytes, no NUL byte.
        cost:        Key-derivation work factor from 0 to 30 (default 10).
        threads:     Worker threads for the cipher (default 1; 0 or less: one per CPU core).
        io_buf_mb:   Chunk size in MiB (default 4; 0 or less: 4).
        cancel:      None, or an object with is_set() (a threading.Event, say): once it is
                     set, the call raises Cancelled.
        progress:    None, or a callable taking (done, total), the payload bytes done and their
                     total (None while unknown); at most about 10 calls a second.

    Raises:
        Cancelled: `cancel` was set.
        TypeError: An argument of the wrong type.
        ValueError: A cost outside 0-30, a password over 4096 bytes, with a NUL byte or too long
            for a low cost; a NUL byte in a path; input and output the same file.
        FileNotFoundError, IsADirectoryError, NotADirectoryError, PermissionError, OSError: The
            input cannot be read or the output cannot be written (`filename` names the path).
        MemoryError: The chunk buffer or other memory could not be had.
    """
    job = _job(
        "encrypt_file", input_file, output_file, password, cost, threads, io_buf_mb,
        encrypting=True,
    )
    _check_watching("encrypt_file", cancel, progress)
    _check_paths(job)
    _run_replacing(job, private=False)


def decrypt_file(
    input_file: PathArgument,
    output_file: PathArgument,
    password: Text,
    threads: int = 1,
    io_buf_mb: int = 4,
    *,
    max_cost: int | None = None,
    cancel: CancelFlag | None = None,
    progress: Progress | None = None,
) -> None:
    """Decrypt a TALVIK01 container file made by encrypt_file() or encrypt_bytes().

    The output is replaced as by encrypt_file(), except that a new file gets the mode 0600: it
    holds the plaintext.

    Args:
        input_file:  Path of the container (str, bytes or os.PathLike).
        output_file: Path of the plaintext (str, bytes or os.PathLike).
        password:    str (taken as UTF-8), bytes or bytearray; at most 4096 bytes, read up to its
                     first NUL byte as it was when the container was made.
        threads:     Worker threads for the cipher (default 1; 0 or less: one per CPU core).
        io_buf_mb:   Chunk size in MiB (default 4; 0 or less: 4).
        max_cost:    None (default) for no limit, or a cost from 0 to 30: refuse before any
                     hashing a container whose key takes more work than one of this cost with a
                     16-byte salt. The header is read ahead for this, so with a limit the input
                     must be a regular file.
        cancel:      None, or an object with is_set() (a threading.Event, say): once it is
                     set, the call raises Cancelled.
        progress:    None, or a callable taking (done, total), the payload bytes done and their
                     total (None while unknown); at most about 10 calls a second.

    Raises:
        Cancelled: `cancel` was set.
        TypeError: An argument of the wrong type.
        MalformedContainer (a ValueError): The input is not a TALVIK01 container.
        ValueError: "Wrong password" (the output is left as it was); a password over 4096
            bytes; a max_cost outside 0-30, or a container that asks for more work than
            `max_cost`; a NUL byte in a path; input and output the same file.
        FileNotFoundError, IsADirectoryError, NotADirectoryError, PermissionError, OSError: The
            input cannot be read or the output cannot be written (`filename` names the path).
        MemoryError: The chunk buffer or other memory could not be had.
    """
    job = _job(
        "decrypt_file", input_file, output_file, password, None, threads, io_buf_mb,
        encrypting=False,
    )
    limit = check.max_cost("decrypt_file", max_cost)
    _check_watching("decrypt_file", cancel, progress)
    header = _check_paths(job)
    if limit is not None:
        if header is None:
            raise ValueError(
                "decrypt_file(): max_cost needs a regular input_file, whose header can be read "
                "ahead"
            )
        check_work_limit(header, limit)
    _run_replacing(job, private=True)


def encrypt_file_direct(
    input_path: PathArgument,
    output_path: PathArgument,
    password: Text,
    cost: int,
    threads: int,
    io_buf_mb: int,
) -> None:
    """encrypt_file() writing to `output_path` itself, for a caller that replaces the output on
    its own: the same checks and errors, but a failure may leave a partial output behind."""
    job = _job(
        "encrypt_file_direct", input_path, output_path, password, cost, threads, io_buf_mb,
        encrypting=True, path_names=_DIRECT_PATH_NAMES,
    )
    _check_paths(job)
    _run(job)


def decrypt_file_direct(
    input_path: PathArgument,
    output_path: PathArgument,
    password: Text,
    threads: int,
    io_buf_mb: int,
) -> None:
    """decrypt_file() writing to `output_path` itself (see encrypt_file_direct), without a work
    limit: the caller checks the header itself (read_container_header, exceeds_work_limit)."""
    job = _job(
        "decrypt_file_direct", input_path, output_path, password, None, threads, io_buf_mb,
        encrypting=False, path_names=_DIRECT_PATH_NAMES,
    )
    _check_paths(job)
    _run(job)


def _job(
    function: str, input_file: object, output_file: object, password: object,
    cost: object | None, threads: object, io_buf_mb: object, *, encrypting: bool,
    path_names: tuple[str, str] = ("input_file", "output_file"),
) -> _Job:
    """The arguments checked in their order; `cost` is not one of decryption's."""
    source = check.path(function, path_names[0], input_file)
    output = check.path(function, path_names[1], output_file)
    if encrypting:
        secret, rounds = check.new_password(function, password), check.cost(function, cost)
    else:
        secret, rounds = check.password(function, password), None
    return _Job(
        function=function,
        input=source,
        output=output,
        write_to=output,
        password=secret,
        cost=rounds,
        threads=check.integer(function, "threads", threads),
        io_buf_mb=check.integer(function, "io_buf_mb", io_buf_mb),
    )


def _check_watching(function: str, cancel: object, progress: object) -> None:
    # The file operations look at `cancel` before they start; they have no progress to report
    # until they run as one watched job.
    raise_if_cancelled(check.cancel(function, cancel))
    check.progress(function, progress)


def _check_paths(job: _Job) -> ContainerHeader | None:
    """Fail unless the input can be read and is not the output, and, for decryption, unless a
    regular input starts with a usable header, which is returned."""
    info = _check_input(job.input)
    output = stat_or_none(job.output)
    if output is not None and (info.st_dev, info.st_ino) == (output.st_dev, output.st_ino):
        raise ValueError(f"{job.function}(): the input and the output are the same file")
    if job.cost is None and stat.S_ISREG(info.st_mode):
        return read_container_header(job.input)
    return None


def _run_replacing(job: _Job, private: bool) -> None:
    """Run the job into a pending output that replaces a regular output only on success."""
    if is_stream(job.output):
        _run(job)
        return
    with PendingOutput(job.output, private=private) as pending:
        _run(replace(job, write_to=pending.path))
        pending.commit()


def _run(job: _Job) -> None:
    _check_output(job.write_to, job.output)
    if job.cost is not None and job.cost <= _LONG_VERIFIER_MAX_COST:
        _check_verifier_fits(job.password, job.cost)
    created = not os.path.lexists(job.write_to)
    source, target = os.fsencode(job.input), os.fsencode(job.write_to)
    try:
        if job.cost is None:
            ext.decrypt_file(source, target, job.password, job.threads, job.io_buf_mb)
        else:
            ext.encrypt_file(source, target, job.password, job.cost, job.threads, job.io_buf_mb)
    except RuntimeError as exc:
        if _CORE_FAILED not in str(exc):
            raise
        _diagnose(job, created)


def _check_input(path: str) -> os.stat_result:
    """The input's status, once it has shown that it can be read."""
    info = os.stat(path)
    if stat.S_ISDIR(info.st_mode):
        raise os_error(IsADirectoryError, errno.EISDIR, path)
    if stat.S_ISREG(info.st_mode):
        with open(path, "rb"):
            pass  # only a regular file: opening a pipe would wait for its writer
    elif not os.access(path, os.R_OK):
        raise os_error(PermissionError, errno.EACCES, path)
    return info


def _check_output(path: str, name: str) -> None:
    """Fail as opening `path` for writing would, naming it `name`."""
    if path.endswith(os.sep):
        raise os_error(NotADirectoryError, errno.ENOTDIR, name)
    parent = os.path.dirname(path) or os.curdir
    try:
        existing = stat_or_none(path)
        container = os.stat(parent) if existing is None else None
    except OSError as exc:
        raise renamed_error(exc, name) from None
    if container is not None:
        if not stat.S_ISDIR(container.st_mode):
            raise os_error(NotADirectoryError, errno.ENOTDIR, name)
        if not os.access(parent, os.W_OK | os.X_OK):
            raise os_error(PermissionError, errno.EACCES, name)
    elif existing is not None:
        if stat.S_ISDIR(existing.st_mode):
            raise os_error(IsADirectoryError, errno.EISDIR, name)
        if not os.access(path, os.W_OK):
            raise os_error(PermissionError, errno.EACCES, name)


def _check_verifier_fits(password: bytes, cost: int) -> None:
    try:
        ext.encrypt_bytes(b"", password, cost)
    except RuntimeError as exc:
        if _CORE_FAILED in str(exc):
            raise ValueError(UNRECORDABLE_VERIFIER) from None
        raise


def _diagnose(job: _Job, created: bool) -> None:
    """Raise the most specific error for a failure that the core reported only as such."""
    from_stream = _check_paths(job) is None
    _check_output(job.write_to, job.output)
    if created and not os.path.lexists(job.write_to) and job.cost is None and from_stream:
        # The core opens the output only after the header: this stream held no container.
        raise MalformedContainer(f"{job.function}(): the input is not a TALVIK01 container")
    if _no_space_left(job):
        raise os_error(OSError, errno.ENOSPC, job.output)
    raise OSError(
        errno.EIO, "reading the input or writing the output failed", job.input, None, job.output
    )


def _no_space_left(job: _Job) -> bool:
    """Whether the output's file system had too little room left for the rest of the output.

    The core gives back what it could not write, so after a failure the room may no longer be
    nil: it counts as too little when it is less than what the input still held to write. For a
    stream, whose size is unknown, only a file system left with no room at all tells.
    """
    try:
        # disk_usage, unlike statvfs, exists on Windows too.
        free = shutil.disk_usage(os.path.dirname(job.write_to) or os.curdir).free
        written = os.stat(job.write_to).st_size if os.path.exists(job.write_to) else 0
        source = os.stat(job.input)
    except OSError:
        return False
    if free == 0:
        return True
    # Decryption writes a little less than it reads (the header), encryption a little more.
    return stat.S_ISREG(source.st_mode) and free < source.st_size - written - MAX_HEADER_SIZE

"""The command line's encrypt and decrypt: one file job, run by the same steps as the package's
encrypt_file and decrypt_file (talvik._files), with the command's prompts, progress line and
messages around them.

IN and OUT are opened before the password is asked for, so that a command that cannot work fails
at once. Descriptors go to the core as they are. A signal raises KeyboardInterrupt inside the job,
which stops it; a pending output is then taken back before the command reports it.
"""

from __future__ import annotations

import argparse
import contextlib
import errno
import os
import sys
from collections.abc import Callable, Iterator

from talvik._cli.messages import (
    STANDARD_ERROR,
    STANDARD_INPUT,
    STANDARD_OUTPUT,
    CliError,
    ExitCode,
    cannot,
    is_closed,
    quote,
    quoted_name,
    require_open,
)
from talvik._cli.signals import Stopped, broken_pipe, signal_of
from talvik._cli.streams import NotText, TerminalRelay
from talvik._container import ContainerHeader, exceeds_work_limit, read_header_from
from talvik._destination import (
    KIND_FILE,
    STANDARD_STREAM,
    Destination,
    Source,
    descriptor_named,
    open_destination,
    open_source,
)
from talvik._errors import (
    MalformedContainer,
    SameFile,
    ThreadsUnavailable,
    UnrecordableVerifier,
    WrongPassword,
)
from talvik._files import FileJob, payload_size, run_job
from talvik._pending import NameTaken
from talvik._cli.passwords import is_standard_input
from talvik._cli.progress import ProgressLine

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from talvik._types import Output, PasswordSource, Progress

# Descriptors are C ints: a larger number names none.
_LARGEST_DESCRIPTOR = 2**31 - 1
_INPUT_STEPS = ("open_input", "read_input", "sync_input")


class Command:
    """What encrypt or decrypt asks of one job."""

    def __init__(
        self, args: argparse.Namespace, encrypting: bool, password: PasswordSource,
        check_password_source: Callable[[str | None], None], label: str | None = None,
    ) -> None:
        self._label = label
        self.args = args
        self.encrypting = encrypting
        self.password = password
        self.check_password_source = check_password_source

    @property
    def label(self) -> str:
        if self._label is not None:
            return self._label
        return "encrypt" if self.encrypting else "decrypt"


def run_command(command: Command) -> ExitCode:
    args = command.args
    job = FileJob(
        function=command.label,
        source=args.input,
        destination=args.output,
        password=b"",
        cost=args.cost if command.encrypting else None,
        threads=args.threads,
        io_buf_mb=args.io_buf_mb,
    )
    _require_standard_streams(args.input, args.output)
    opening = opened(job, private=not command.encrypting, exclusive=not args.force)
    with opening as (source, destination):
        refuse_existing(source, destination, args, force=args.force)
        carries = _stdin_carries(source)
        to_terminal = _is_terminal(destination)
        if to_terminal and command.encrypting:
            refusal = _terminal_refusal("a TALVIK01 container", "encrypt", destination.name)
            raise CliError(ExitCode.USAGE, refusal)
        header: ContainerHeader | None = None
        raw: bytes | None = None
        if not command.encrypting:
            command.check_password_source(carries)
            header, raw = read_header(job, source)
            check_work(args, header)
        job.password = command.password(carries)
        note = f"deriving key (cost {args.cost if header is None else header.cost})..."
        output: Output = TerminalRelay(destination) if to_terminal else destination
        _run(command, job, source, output, destination, raw, note, quiet=args.quiet or to_terminal)
    return ExitCode.OK


@contextlib.contextmanager
def opened(
    job: FileJob, *, private: bool, exclusive: bool = False,
) -> Iterator[tuple[Source, Destination]]:
    """IN and OUT, opened as the package opens them; a failure names the side and its cause.

    An existing file OUT is opened whatever its permissions: without --force it is refused
    anyway (see refuse_existing), and --force replaces it. `exclusive`: the commit refuses a file
    that has appeared at OUT since (NameTaken) rather than replacing it."""
    try:
        source = open_source(job.source)
    except OSError as exc:
        raise CliError(ExitCode.IO_ERROR, cannot("read", job.source, exc)) from None
    with source:
        try:
            destination = open_destination(
                job.destination, private=private, force=True, exclusive=exclusive)
        except OSError as exc:
            raise CliError(ExitCode.IO_ERROR, cannot("write", job.destination, exc)) from None
        with destination:
            try:
                source.ready(destination)
                yield source, destination
            except KeyboardInterrupt as exc:  # the `with` above takes back the pending output
                raise Interrupted(_outcome(destination), signal_of(exc)) from None


class Interrupted(Stopped):
    """The command was stopped by `signum`; `outcome` says what became of OUT."""

    def __init__(self, outcome: str, signum: int) -> None:
        super().__init__(signum)
        self.outcome = outcome


def _run(
    command: Command, job: FileJob, source: Source, output: Output, destination: Destination,
    header: bytes | None, note: str, *, quiet: bool,
) -> None:
    def call(report: Progress | None) -> None:
        try:
            run_job(job, source, output, header, None, report)
        except BaseException as exc:
            if isinstance(output, TerminalRelay):
                output.close()
                output.end_line()  # the message that follows starts on a line of its own
                # The job's write failed because the relay stopped: say why it stopped.
                if output.failure is not None:
                    raise output.failure from None
            raise

    run_with_progress(command, call, source, destination, payload_size(source), note, quiet=quiet)


def run_with_progress(
    command: Command, call: Callable[[Progress | None], None], source: Source,
    destination: Destination, total: int | None, note: str, *, quiet: bool,
) -> None:
    """call(report) with the progress line it draws, unless `quiet` or standard error is no
    terminal; an expected failure becomes the command's one line and status."""
    progress = None
    if not quiet and _stderr_is_terminal():
        typed = os.isatty(source.fd)
        progress = ProgressLine(sys.stderr, command.label, total, note, typed=typed)
    resizes = progress.following_resizes() if progress is not None else contextlib.nullcontext()
    seen = [0]

    def report(done: int, total: int | None) -> None:
        seen[0] = done
        if progress is not None:
            progress.update(done)

    with resizes:
        try:
            call(report if progress is not None else None)
            if progress is not None:
                progress.finish(seen[0])  # a signal during the summary still ends the line
        except BaseException as exc:
            if progress is not None:
                progress.abandon()
            raise_for(exc, command, source, destination)
            raise


def raise_for(
    exc: BaseException, command: Command, source: Source, destination: Destination
) -> None:
    """Turn an expected failure of the job into the command's one line and status."""
    args = command.args
    if isinstance(exc, NotText):
        refusal = _terminal_refusal("decrypted data that is not text", "decrypt", destination.name)
        raise CliError(ExitCode.USAGE, refusal) from None
    if isinstance(exc, MalformedContainer):
        raise CliError(ExitCode.MALFORMED_INPUT, f"{quote(args.input)}: {exc}") from None
    if isinstance(exc, NameTaken):  # a file appeared at OUT while the job ran
        raise CliError(ExitCode.USAGE, exists(args.output)) from None
    if isinstance(exc, OSError):
        step = getattr(exc, "step", None)
        if step in _INPUT_STEPS:
            raise CliError(ExitCode.IO_ERROR, cannot("read", source.name, exc)) from None
        if exc.errno == errno.EPIPE and (ending := broken_pipe()) is not None:
            raise ending from None  # its reader went away, as from `cat x | head`
        raise CliError(ExitCode.IO_ERROR, cannot("write", destination.name, exc)) from None
    if isinstance(exc, WrongPassword):
        text = f"wrong password for {quote(args.input)}"
        raise CliError(ExitCode.WRONG_PASSWORD, text) from None
    if isinstance(exc, SameFile):
        text = f"{quote(args.input)} and {quote(args.output)} are the same file"
        raise CliError(ExitCode.USAGE, text) from None
    if isinstance(exc, UnrecordableVerifier):
        raise CliError(ExitCode.USAGE, str(exc)) from None


def runtime_failure(exc: RuntimeError) -> str:
    """What a failure of the core, or of starting a thread, means."""
    if isinstance(exc, ThreadsUnavailable):
        return "out of memory while starting workers"
    return str(exc)


def read_header(job: FileJob, source: Source) -> tuple[ContainerHeader, bytes]:
    try:
        return read_header_from(source.fd)
    except OSError as exc:
        raise CliError(ExitCode.IO_ERROR, cannot("read", source.name, exc)) from None
    except MalformedContainer as exc:
        raise CliError(ExitCode.MALFORMED_INPUT, f"{quoted_name(job.source)}: {exc}") from None


def check_work(args: argparse.Namespace, header: ContainerHeader) -> None:
    """Refuse, before any hashing, a container that asks for more work than --max-cost allows:
    its header alone decides how long deriving the key takes."""
    if exceeds_work_limit(header, args.max_cost):
        raise CliError(
            ExitCode.MALFORMED_INPUT,
            f"{quote(args.input)} asks for cost {header.cost} with a {len(header.salt)}-byte salt, "
            f"more work than --max-cost {args.max_cost} allows (raise it to decrypt anyway)",
        )


def _require_standard_streams(input_name: str, output_name: str) -> None:
    """Refuse IN or OUT that stands for a standard stream the command was started without."""
    for name, standard, action in (
        (input_name, STANDARD_INPUT, "read"),
        (output_name, STANDARD_OUTPUT, "write"),
    ):
        number = descriptor_named(name, standard)
        if number is not None and number > _LARGEST_DESCRIPTOR:
            raise CliError(ExitCode.USAGE, f"{quote(name)}: no descriptor has that number")
        if number is not None and number <= STANDARD_ERROR:
            require_open(number, f"cannot {action} {quote(name)}")


def refuse_existing(
    source: Source, destination: Destination, args: argparse.Namespace, *, force: bool
) -> None:
    """Refuse, unless `force`, an OUT that would replace an existing file: what was opened decides,
    so a descriptor, a stream or a device is never one, and a link to a file is. IN itself as OUT
    is refused as such, with or without `force`."""
    if destination.kind != KIND_FILE or destination.replaces is None:
        return
    if destination.replaces == (source.info.st_dev, source.info.st_ino):
        text = f"{quote(args.input)} and {quote(args.output)} are the same file"
        raise CliError(ExitCode.USAGE, text)
    if not force:
        raise CliError(ExitCode.USAGE, exists(args.output))


def exists(output: str) -> str:
    return f"{quote(output)} exists (use --force to replace it)"


def _stdin_carries(source: Source) -> str | None:
    """What standard input carries, when IN is standard input under any name."""
    return "the data" if is_standard_input(source.info) else None


def _is_terminal(destination: Destination) -> bool:
    return destination.kind != KIND_FILE and os.isatty(destination.fd)


def _outcome(destination: Destination) -> str:
    name = quote(os.fsdecode(destination.name)) if not isinstance(destination.name, int) else "-"
    if destination.kind != KIND_FILE:
        return f"what was written to {name} is incomplete"
    if destination.replaces is not None:
        return f"{name} is unchanged"
    return f"{name} was not created"


def _terminal_refusal(what: str, command: str, name: object) -> str:
    return (
        f"{quoted_name(name)} is a terminal, which cannot show {what}; redirect it to a file or a "
        f"pipe, as in 'talvik {command} IN - > FILE'"
    )


def _stderr_is_terminal() -> bool:
    if is_closed(STANDARD_ERROR) or sys.stderr is None:
        return False
    try:
        return sys.stderr.isatty()
    except (OSError, ValueError):
        return False


__all__ = [
    "STANDARD_STREAM", "Command", "Interrupted", "check_work", "opened",
    "raise_for", "read_header", "run_command", "run_with_progress", "runtime_failure",
]

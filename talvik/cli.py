"""The talvik command: hash and verify passwords, encrypt and decrypt files, calibrate the cost.

Every expected failure ends in one line on stderr and an exit status of its own (ExitCode); an
output file appears only complete, and an existing one is left alone by every failure. Pipes,
devices and standard output are written as the data comes (see _cli_streams).
"""

import argparse
import contextlib
import enum
import errno
import os
import re
import signal
import stat
import sys
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from types import FrameType
from typing import Generic, NoReturn, TypeVar

import talvik
from talvik._calibrate import MAX_COST, measure_costs, pick_cost, time_hash_ms
from talvik._cli_streams import (
    STANDARD_STREAM,
    InputPipe,
    NotText,
    OutputPipe,
    Stream,
    TextCheck,
    descriptor_named,
    is_stream_mode,
    read_prefix,
    streams_supported,
)
from talvik._container import MAX_HEADER_SIZE, ContainerHeader, MalformedContainer
from talvik._container import exceeds_work_limit, parse_container_header
from talvik._files import decrypt_file_direct, encrypt_file_direct
from talvik._output import PendingOutput
from talvik._passwords import (
    PasswordError,
    check_password_source,
    names_standard_input,
    obtain_password,
    read_first_line,
)
from talvik._progress import ProgressLine

PROG = "talvik"
DEFAULT_COST = 10
DEFAULT_MAX_COST = 22
DEFAULT_THREADS = 0
MAX_THREADS = 256
DEFAULT_IO_BUF_MB = 4
MAX_IO_BUF_MB = 1024
DEFAULT_TARGET_MS = 250.0
# How often a waiting command looks at its signals and redraws progress, in seconds.
_TICK_SECONDS = 0.02
_TICKS_PER_REDRAW = 5
# Terminal closed (SIGHUP) and Ctrl-\ (SIGQUIT) stop a command like Ctrl-C; Windows has neither.
_INTERRUPTS = tuple(
    getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT")
    if hasattr(signal, name)
)
# "$<salt>$/$<digits>", or "$<salt>$/$<digits>$<digits>" from the lowest costs. The salt is what
# extract_salt can carry back; the digits are never empty.
_HASH_STRING = re.compile(rb"\$[^$\0]{0,255}\$/\$[%-~]+(\$[%-~]*)?")

_WRONG_PASSWORD = "Wrong password"

Result = TypeVar("Result")


class ExitCode(enum.IntEnum):
    OK = 0
    MISMATCH = 1
    USAGE = 2
    WRONG_PASSWORD = 3
    MALFORMED_INPUT = 4
    IO_ERROR = 5
    FAILED = 6
    INTERRUPTED = 130  # 128 + SIGINT, what a shell reports for a command stopped by Ctrl-C


class CliError(Exception):
    """An expected failure: reported as one line, ending the command with `code`."""

    def __init__(self, code: ExitCode, message: str) -> None:
        super().__init__(message)
        self.code = code
        self.message = message


_EPILOG = """\
passwords:
  A password is read from the first line of --password-file PATH, otherwise
  from a prompt without echo when standard input is a terminal (asked twice by
  hash and encrypt), otherwise from the first line of standard input. When
  standard input carries the data (IN is '-') or the hash (--hash-file -), the
  password comes from --password-file or the terminal. It is never taken from
  the command line.

exit status:
  0    success (verify: the password matches)
  1    verify: the password does not match
  2    usage error or unusable password
  3    wrong password
  4    malformed input: not a TALVIK01 container, one asking for more work than
       --max-cost allows, or a malformed hash string
  5    I/O error
  6    other failure (out of memory)
  130  interrupted; no output file was written
"""


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    args = build_parser().parse_args(argv)
    _install_interrupt_handlers()
    try:
        handler: Callable[[argparse.Namespace], ExitCode] = args.handler
        return handler(args)
    except CliError as error:
        _say(f"{PROG}: error: {error.message}")
        return error.code
    except KeyboardInterrupt:
        _say(f"{PROG}: interrupted")
        return ExitCode.INTERRUPTED


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Password hashing and TALVIK01 file encryption.",
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {talvik.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    password = argparse.ArgumentParser(add_help=False)
    password.add_argument(
        "--password-file", metavar="PATH", help="read the password from the first line of PATH"
    )
    cost = argparse.ArgumentParser(add_help=False)
    cost.add_argument(
        "--cost",
        type=_int_in_range(0, MAX_COST),
        metavar="N",
        default=DEFAULT_COST,
        help=f"work factor, 2^cost rounds (0-{MAX_COST}, default {DEFAULT_COST})",
    )
    quiet = argparse.ArgumentParser(add_help=False)
    quiet.add_argument("-q", "--quiet", action="store_true", help="print no progress or result")
    streaming = argparse.ArgumentParser(add_help=False)
    streaming.add_argument("input", metavar="IN", help="file to read; '-' for standard input")
    streaming.add_argument(
        "output", metavar="OUT", help="file to create or replace; '-' for standard output"
    )
    streaming.add_argument(
        "--force",
        action="store_true",
        help="replace OUT even where its permissions do not allow writing it",
    )
    streaming.add_argument(
        "--threads",
        type=_int_in_range(0, MAX_THREADS),
        default=DEFAULT_THREADS,
        metavar="N",
        help=f"worker threads for the cipher (default 0: one per CPU core, at most {MAX_THREADS})",
    )
    streaming.add_argument(
        "--io-buf-mb",
        type=_int_in_range(1, MAX_IO_BUF_MB),
        default=DEFAULT_IO_BUF_MB,
        metavar="N",
        help=f"chunk size in MiB (default {DEFAULT_IO_BUF_MB}, at most {MAX_IO_BUF_MB})",
    )

    hash_command = commands.add_parser(
        "hash",
        parents=[password, cost],
        help="hash a password and print the hash string",
        description="Hash a password and print the hash string. The string does not record the "
        "cost: keep it, and pass the same --cost to verify.",
    )
    hash_command.set_defaults(handler=command_hash)

    verify_command = commands.add_parser(
        "verify",
        parents=[password, cost, quiet],
        help="check a password against a hash string",
        description="Check a password against a hash string made with the same --cost. "
        "Exit status 0 on a match, 1 otherwise.",
    )
    verify_command.add_argument(
        "hash", metavar="HASH", nargs="?", help="hash string from 'talvik hash'"
    )
    verify_command.add_argument(
        "--hash-file",
        metavar="PATH",
        help="read the hash string from the first line of PATH ('-': standard input) instead",
    )
    verify_command.set_defaults(handler=command_verify)

    encrypt_command = commands.add_parser(
        "encrypt",
        parents=[streaming, password, cost, quiet],
        help="encrypt a file into the TALVIK01 format",
        description="Encrypt IN into OUT in the TALVIK01 format. A file OUT is replaced only "
        "when the whole file has been written; a pipe or device is written as the data comes.",
    )
    encrypt_command.set_defaults(handler=command_encrypt)

    decrypt_command = commands.add_parser(
        "decrypt",
        parents=[streaming, password, quiet],
        help="decrypt a TALVIK01 file",
        description="Decrypt the TALVIK01 file IN into OUT; the cost is read from IN. A file OUT "
        "is replaced only when the whole file has been written, and a new one is readable by its "
        "owner only.",
    )
    decrypt_command.add_argument(
        "--max-cost",
        type=_int_in_range(0, MAX_COST),
        default=DEFAULT_MAX_COST,
        metavar="N",
        help="refuse a container asking for more work than cost N with a 16-character salt "
        f"(default {DEFAULT_MAX_COST})",
    )
    decrypt_command.set_defaults(handler=command_decrypt)

    calibrate_command = commands.add_parser(
        "calibrate",
        help="measure hash times and pick a cost",
        description="Time one password hash at each cost on this machine and pick the cost "
        "closest to the target. Encryption and decryption derive their key with two hashes.",
    )
    calibrate_command.add_argument(
        "--target-ms",
        type=_positive_float,
        default=DEFAULT_TARGET_MS,
        metavar="MS",
        help=f"time one hash should take (default {DEFAULT_TARGET_MS:g})",
    )
    calibrate_command.set_defaults(handler=command_calibrate)
    return parser


def command_hash(args: argparse.Namespace) -> ExitCode:
    password = _password(args, new=True)
    emit(run_interruptibly(lambda: talvik.hash_password(password, cost=args.cost)))
    return ExitCode.OK


def command_verify(args: argparse.Namespace) -> ExitCode:
    if (args.hash is None) == (args.hash_file is None):
        raise CliError(ExitCode.USAGE, "give either HASH or --hash-file PATH")
    from_stdin = args.hash_file is not None and names_standard_input(args.hash_file)
    stdin_carries = "the hash string" if from_stdin else None
    _check_password_source(args, stdin_carries)
    stored = os.fsencode(args.hash) if args.hash is not None else read_hash_file(args.hash_file)
    if not _HASH_STRING.fullmatch(stored):
        raise CliError(ExitCode.MALFORMED_INPUT, "malformed hash string")
    password = _password(args, new=False, stdin_carries=stdin_carries)
    matched = run_interruptibly(lambda: talvik.verify_password(password, stored, cost=args.cost))
    if not args.quiet:
        emit("match" if matched else "no match")
    return ExitCode.OK if matched else ExitCode.MISMATCH


def read_hash_file(path: str) -> bytes:
    try:
        if path == STANDARD_STREAM:
            line = read_first_line(sys.stdin.buffer)
        else:
            with open(path, "rb") as stream:
                line = read_first_line(stream)
    except OSError as exc:
        raise CliError(ExitCode.IO_ERROR, f"cannot read '{path}': {exc.strerror}") from None
    return line or b""


def command_calibrate(args: argparse.Namespace) -> ExitCode:
    emit(f"{'cost':>4}  {'ms':>10}")
    table: list[tuple[int, float]] = []

    def time_ms(cost: int) -> float:
        return run_interruptibly(lambda: time_hash_ms(cost))

    for cost, took in measure_costs(args.target_ms, time_ms):
        table.append((cost, took))
        emit(f"{cost:>4}  {took:>10.2f}")
    cost, took = pick_cost(table, args.target_ms)
    emit(f"pick: cost {cost} ({took:.1f} ms per hash, target {args.target_ms:g} ms)")
    return ExitCode.OK


@dataclass
class Source:
    """IN as the command found it."""

    name: str
    info: os.stat_result
    stream: Stream | None
    """Set for standard input, a pipe or a device; None for a regular file, read by name."""

    @property
    def stdin_carries(self) -> str | None:
        """What standard input carries, when IN is standard input under any name."""
        try:
            return "the data" if os.path.samestat(self.info, os.fstat(0)) else None
        except OSError:
            return None


def command_encrypt(args: argparse.Namespace) -> ExitCode:
    source = check_input(args.input)
    target = check_destination(source, args.output)
    if isinstance(target, Stream) and target.is_terminal():
        refusal = _terminal_refusal("a TALVIK01 container", "encrypt", target.name)
        raise CliError(ExitCode.USAGE, refusal)
    password = _password(args, new=True, stdin_carries=source.stdin_carries)
    feed = InputPipe(source.stream) if source.stream is not None else None
    total = source.info.st_size if feed is None and stat.S_ISREG(source.info.st_mode) else None

    def operation(input_path: str, output_path: str) -> None:
        encrypt_file_direct(
            input_path, output_path, password, args.cost, args.threads, args.io_buf_mb
        )

    job = Job("encrypt", operation, feed, total, f"deriving key (cost {args.cost})...")
    produce(args, source, target, job, private=False)
    return ExitCode.OK


def command_decrypt(args: argparse.Namespace) -> ExitCode:
    source = check_input(args.input)
    target = check_destination(source, args.output)
    check_text: Callable[[bytes], None] | None = None
    if isinstance(target, Stream) and target.is_terminal():
        check_text = TextCheck()
    _check_password_source(args, source.stdin_carries)
    header, feed = read_header(source)
    check_work(args, header)
    password = _password(args, new=False, stdin_carries=source.stdin_carries)
    total = source.info.st_size - header.header_size if feed is None else None

    def operation(input_path: str, output_path: str) -> None:
        try:
            decrypt_file_direct(input_path, output_path, password, args.threads, args.io_buf_mb)
        except MalformedContainer as exc:  # IN changed since its header was read
            raise CliError(ExitCode.MALFORMED_INPUT, f"'{args.input}': {exc}") from None
        except ValueError as exc:
            if str(exc) != _WRONG_PASSWORD:
                raise
            raise CliError(ExitCode.WRONG_PASSWORD, f"wrong password for '{args.input}'") from None

    job = Job("decrypt", operation, feed, total, f"deriving key (cost {header.cost})...",
              check_text)
    produce(args, source, target, job, private=True)
    return ExitCode.OK


def check_input(name: str) -> Source:
    """IN, found readable; regular files are opened to prove it."""
    descriptor = descriptor_named(name, 0)
    try:
        if descriptor is not None:
            _require_streams(name)
            info = os.fstat(descriptor)
        else:
            info = os.stat(name)
        if stat.S_ISDIR(info.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR))
        if descriptor is None and stat.S_ISREG(info.st_mode):
            # Only regular files: opening a named pipe would wait for its writer.
            with open(name, "rb"):
                pass
    except OSError as exc:
        raise CliError(ExitCode.IO_ERROR, f"cannot read '{name}': {exc.strerror}") from None
    if descriptor is not None or (is_stream_mode(info.st_mode) and streams_supported()):
        return Source(name, info, Stream(name, descriptor))
    return Source(name, info, None)


def check_destination(source: Source, name: str) -> str | Stream:
    """Where OUT goes: a Stream for standard output, a pipe or a device, which are written as they
    are; otherwise the name of a file to create or replace, which must not be IN under another
    name."""
    descriptor = descriptor_named(name, 1)
    if descriptor is not None:
        _require_streams(name)
        try:
            os.fstat(descriptor)
        except OSError as exc:
            raise CliError(ExitCode.IO_ERROR, f"cannot write '{name}': {exc.strerror}") from None
        return Stream(name, descriptor)
    try:
        info = os.stat(name)
    except OSError:
        return name  # created, or refused with its reason, by PendingOutput
    if is_stream_mode(info.st_mode) and streams_supported():
        return Stream(name, None)
    if os.path.samestat(info, source.info):
        raise CliError(ExitCode.USAGE, f"'{source.name}' and '{name}' are the same file")
    return name


def read_header(source: Source) -> tuple[ContainerHeader, InputPipe | None]:
    """The container header at the start of IN, checked before the core runs, and for a stream
    the pipe that will give the core the bytes read here and the rest."""
    opened: int | None = None
    try:
        if source.stream is None:
            with open(source.name, "rb") as file:
                prefix = read_prefix(file.fileno(), MAX_HEADER_SIZE)
        else:
            opened = source.stream.open(os.O_RDONLY)
            prefix = read_prefix(opened, MAX_HEADER_SIZE)
        header = parse_container_header(prefix)
    except OSError as exc:
        _close_opened(source, opened)
        raise CliError(ExitCode.IO_ERROR, f"cannot read '{source.name}': {exc.strerror}") from None
    except MalformedContainer as exc:
        _close_opened(source, opened)
        raise CliError(ExitCode.MALFORMED_INPUT, f"'{source.name}': {exc}") from None
    if source.stream is None:
        return header, None
    return header, InputPipe(source.stream, prefix, opened)


def _close_opened(source: Source, opened: int | None) -> None:
    if opened is not None and source.stream is not None:
        source.stream.close(opened)


def check_work(args: argparse.Namespace, header: ContainerHeader) -> None:
    """Refuse, before any hashing, a container that asks for more work than --max-cost allows:
    its header alone decides how long deriving the key takes."""
    if exceeds_work_limit(header, args.max_cost):
        raise CliError(
            ExitCode.MALFORMED_INPUT,
            f"'{args.input}' asks for cost {header.cost} with a {len(header.salt)}-byte salt, "
            f"more work than --max-cost {args.max_cost} allows (raise it to decrypt anyway)",
        )


@dataclass
class Job:
    label: str
    operation: Callable[[str, str], None]
    """The core call, given the paths it reads and writes."""
    feed: InputPipe | None
    total: int | None
    waiting_note: str
    check: Callable[[bytes], None] | None = None


class _FileOutput:
    """A regular OUT, replaced only once the whole file is written."""

    def __init__(self, name: str, private: bool, force: bool) -> None:
        self.name = name
        try:
            self._pending = PendingOutput(name, private=private, force=force)
        except OSError as exc:
            raise CliError(ExitCode.IO_ERROR, _cannot_write(name, exc)) from None
        self.path = self._pending.path
        self.copy: OutputPipe | None = None
        self._committed_size: int | None = None

    def written(self) -> int:
        if self._committed_size is not None:
            return self._committed_size
        return self._pending.size()

    def finish(self, follow: Callable[[Callable[[], bool]], None]) -> None:
        del follow  # a commit does not wait on another thread
        self._committed_size = self._pending.size()
        try:
            self._pending.commit()
        except OSError as exc:
            raise CliError(ExitCode.IO_ERROR, _cannot_write(self.name, exc)) from None

    def abandon(self) -> None:
        self._pending.discard()

    def outcome(self) -> str:
        if os.path.lexists(self.name):
            return f"'{self.name}' is unchanged"
        return f"'{self.name}' was not created"


class _StreamOutput:
    """A pipe, a device or standard output, written as the data comes."""

    def __init__(self, stream: Stream, check: Callable[[bytes], None] | None) -> None:
        self.name = stream.name
        self.copy: OutputPipe | None = OutputPipe(stream, check)
        self.path = self.copy.path
        self.copy.start()

    def written(self) -> int:
        return self.copy.copied if self.copy is not None else 0

    def finish(self, follow: Callable[[Callable[[], bool]], None]) -> None:
        assert self.copy is not None
        self.copy.release()
        follow(self.copy.done)

    def abandon(self) -> None:
        pass  # what went out cannot be taken back

    def outcome(self) -> str:
        return f"what was written to '{self.name}' is incomplete"


def produce(
    args: argparse.Namespace, source: Source, target: str | Stream, job: Job, private: bool
) -> None:
    """Run the core from IN to OUT on a worker thread and follow it from this one.

    The core releases the interpreter lock during file operations, so this thread stays free to
    draw the progress line and to notice signals, which the core could not see. Meanwhile they
    only raise a flag, so that no interruption can fall between creating the pending output and
    removing it; since the core cannot be cancelled, an interruption or a failing stream ends the
    process at once, once what can be removed has been.
    """
    progress = None
    to_terminal = isinstance(target, Stream) and job.check is not None
    if not args.quiet and not to_terminal and _stderr_is_terminal():
        progress = ProgressLine(sys.stderr, job.label, job.total, job.waiting_note)
    with _interrupts_as_flag() as interrupted:
        output: _FileOutput | _StreamOutput
        if isinstance(target, Stream):
            output = _StreamOutput(target, job.check)
        else:
            output = _FileOutput(target, private, args.force)
        copies = [copy for copy in (job.feed, output.copy) if copy is not None]

        def stop(code: ExitCode, line: str) -> NoReturn:
            if progress is not None:
                progress.abandon()
            output.abandon()
            _end_process(code, line)

        def check() -> None:
            if interrupted.is_set():
                stop(ExitCode.INTERRUPTED, f"{PROG}: interrupted; {output.outcome()}")
            for copy in copies:
                if copy.failure is not None:
                    code, message = _copy_failure(copy.failure, job.label, output.name)
                    stop(code, f"{PROG}: error: {message}")

        def follow(done: Callable[[], bool]) -> None:
            ticks = 0
            while True:
                finished = done()
                check()  # after done(): a stream that failed and ended is reported
                if finished:
                    return
                if progress is not None and ticks % _TICKS_PER_REDRAW == 0:
                    progress.update(output.written())
                ticks += 1
                time.sleep(_TICK_SECONDS)

        input_path = source.name if job.feed is None else job.feed.path
        try:
            if job.feed is not None:
                job.feed.start()
            worker = _Worker(lambda: job.operation(input_path, output.path))
            try:
                follow(worker.done)
            finally:
                if job.feed is not None:
                    job.feed.release()
            try:
                worker.result()
            except BaseException:
                if progress is not None:
                    progress.abandon()
                raise
            if job.feed is not None:
                follow(job.feed.done)  # the core has read to the end: the copy is ending too
            output.finish(follow)
        except MemoryError:
            raise CliError(ExitCode.FAILED, "out of memory (try a smaller --io-buf-mb)") from None
        except OSError as exc:
            message = _io_failure(exc, source.name, input_path, output.name)
            raise CliError(ExitCode.IO_ERROR, message) from None
        except ValueError as exc:  # a password the container cannot record, say
            raise CliError(ExitCode.USAGE, str(exc)) from None
        except RuntimeError as exc:
            raise CliError(ExitCode.FAILED, str(exc)) from None
        finally:
            output.abandon()  # nothing left to remove once finished
        if progress is not None:
            progress.finish(output.written())


def _io_failure(exc: OSError, input_name: str, input_path: str, output_name: str) -> str:
    """What the core's failure means, in the names the command was given: the core saw the path
    of a pending output or of a pipe of ours."""
    if exc.filename2 is not None:  # the core could not tell which side failed
        return f"reading '{input_name}' or writing '{output_name}' failed"
    if exc.filename is not None and os.fsdecode(exc.filename) == input_path:
        return f"cannot read '{input_name}': {exc.strerror}"
    return f"cannot write '{output_name}': {exc.strerror}"


def _copy_failure(failure: BaseException, command: str, name: str) -> tuple[ExitCode, str]:
    if isinstance(failure, NotText):
        return ExitCode.USAGE, _terminal_refusal("decrypted data that is not text", command, name)
    return ExitCode.IO_ERROR, str(failure)


def _terminal_refusal(what: str, command: str, name: str) -> str:
    return (
        f"'{name}' is a terminal, which cannot show {what}; redirect it to a file or a pipe, "
        f"as in 'talvik {command} IN - > FILE'"
    )


class _Worker(Generic[Result]):
    """A call running on its own thread; result() gives its value or raises its exception."""

    def __init__(self, call: Callable[[], Result]) -> None:
        self._value: list[Result] = []
        self._failure: list[BaseException] = []

        def run() -> None:
            try:
                self._value.append(call())
            except BaseException as exc:
                self._failure.append(exc)

        self._thread = threading.Thread(target=run, name="talvik-worker", daemon=True)
        self._thread.start()

    def done(self) -> bool:
        return not self._thread.is_alive()

    def wait(self, seconds: float) -> None:
        self._thread.join(seconds)

    def result(self) -> Result:
        if self._failure:
            raise self._failure[0]
        return self._value[0]


def run_interruptibly(call: Callable[[], Result]) -> Result:
    """The value of `call`, run on a worker thread so that a signal stops the command at once:
    the hash cannot be cancelled, so the process ends without waiting for it."""
    try:
        worker = _Worker(call)
        while not worker.done():
            worker.wait(_TICK_SECONDS)
    except KeyboardInterrupt:
        _end_process(ExitCode.INTERRUPTED, f"{PROG}: interrupted")
    return worker.result()


def emit(line: str) -> None:
    """Print one line of the command's result; a failure to write it is the command's failure."""
    try:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
    except OSError as exc:
        # What could not be written must not be tried again when the interpreter exits.
        with contextlib.suppress(OSError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        raise CliError(
            ExitCode.IO_ERROR, f"cannot write to standard output: {exc.strerror}"
        ) from None


def _say(line: str) -> None:
    """A line on stderr, unless stderr has gone (the terminal was closed)."""
    with contextlib.suppress(OSError, ValueError):
        print(line, file=sys.stderr, flush=True)


def _end_process(code: ExitCode, message: str) -> NoReturn:
    _say(message)
    with contextlib.suppress(OSError, ValueError):
        sys.stdout.flush()
    # A worker is still inside the core and cannot be cancelled. A normal interpreter exit would
    # let it take the interpreter lock back during shutdown, which can abort the process; what it
    # wrote that can be removed has been, so ending the process here loses nothing.
    os._exit(code)


@contextlib.contextmanager
def _interrupts_as_flag() -> Iterator[threading.Event]:
    interrupted = threading.Event()
    if threading.current_thread() is not threading.main_thread():
        yield interrupted
        return

    def raise_flag(signum: int, frame: FrameType | None) -> None:
        interrupted.set()

    previous = {number: signal.signal(number, raise_flag) for number in _INTERRUPTS}
    try:
        yield interrupted
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def _install_interrupt_handlers() -> None:
    """Every stopping signal stops cleanly, even where the shell started us ignoring Ctrl-C."""
    if threading.current_thread() is not threading.main_thread():
        return
    for number in _INTERRUPTS:
        signal.signal(number, _raise_interrupt)


def _raise_interrupt(signum: int, frame: FrameType | None) -> None:
    raise KeyboardInterrupt


def _stderr_is_terminal() -> bool:
    try:
        return sys.stderr.isatty()
    except (OSError, ValueError):
        return False


def _require_streams(name: str) -> None:
    if not streams_supported():
        raise CliError(ExitCode.USAGE, f"'{name}' needs /dev/fd, which this system lacks; "
                                       "name a file instead")


def _cannot_write(name: str, exc: OSError) -> str:
    return f"cannot write '{name}': {exc.strerror}"


def _check_password_source(args: argparse.Namespace, stdin_carries: str | None) -> None:
    try:
        check_password_source(args.password_file, stdin_carries)
    except PasswordError as exc:
        raise CliError(ExitCode.USAGE, str(exc)) from None


def _password(args: argparse.Namespace, new: bool, stdin_carries: str | None = None) -> bytes:
    try:
        return obtain_password(args.password_file, new, stdin_carries)
    except PasswordError as exc:
        raise CliError(ExitCode.USAGE, str(exc)) from None
    except OSError as exc:
        path = args.password_file
        raise CliError(ExitCode.IO_ERROR, f"cannot read '{path}': {exc.strerror}") from None


def _int_in_range(low: int, high: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"'{text}' is not a whole number") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{value} is not in {low}-{high}")
        return value

    return parse


def _positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number") from None
    if not value > 0:
        raise argparse.ArgumentTypeError(f"{text} is not positive")
    return value

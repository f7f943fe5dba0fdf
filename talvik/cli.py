"""The talvik command: hash and verify passwords, encrypt and decrypt files, calibrate the cost.

Every expected failure ends in one line on stderr and an exit status of its own (ExitCode, see
_cli_messages); an output file appears only complete, and an existing one is left alone by every
failure. Pipes, devices and standard output are written as the data comes (see _cli_streams). The
arguments are parsed in _cli_args, and passwords asked for in _passwords.
"""

import argparse
import contextlib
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
from talvik._calibrate import measure_costs, pick_cost, time_hash_ms
from talvik._cli_args import parse_arguments
from talvik._cli_messages import (
    PROG,
    STANDARD_ERROR,
    STANDARD_INPUT,
    STANDARD_OUTPUT,
    CliError,
    ExitCode,
    emit,
    error_line,
    is_closed,
    occupy_closed_streams,
    quote,
    require_open,
    say,
)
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
# What a failure to start a thread says: the system is out of memory or of threads.
_THREADS_UNAVAILABLE = (os.strerror(errno.EAGAIN), "can't start new thread")

Result = TypeVar("Result")


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    occupy_closed_streams()
    try:
        args = parse_arguments(argv)
        _install_interrupt_handlers()
        return _COMMANDS[args.command](args)
    except CliError as error:
        say(error_line(error.message))
        return error.code
    except KeyboardInterrupt:
        say(f"{PROG}: interrupted")
        return ExitCode.INTERRUPTED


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
            require_open(STANDARD_INPUT, "cannot read the hash string")
            line = read_first_line(sys.stdin.buffer)
        else:
            with open(path, "rb") as stream:
                line = read_first_line(stream)
    except OSError as exc:
        raise CliError(ExitCode.IO_ERROR, _cannot("read", path, exc)) from None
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
        if is_closed(STANDARD_INPUT):
            return None
        try:
            return "the data" if os.path.samestat(self.info, os.fstat(STANDARD_INPUT)) else None
        except OSError:
            return None


def command_encrypt(args: argparse.Namespace) -> ExitCode:
    source = check_input(args.input)
    target = check_destination(source, args.output)
    if isinstance(target, Stream) and target.is_terminal():
        refusal = _terminal_refusal("a TALVIK01 container", "encrypt", target.name)
        raise CliError(ExitCode.USAGE, refusal)
    about = f" for {_shown(args.output, 'standard output')}"
    password = _password(args, new=True, stdin_carries=source.stdin_carries, about=about)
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
    about = f" for decrypting {_shown(args.input, 'standard input')}"
    password = _password(args, new=False, stdin_carries=source.stdin_carries, about=about)
    total = source.info.st_size - header.header_size if feed is None else None

    def operation(input_path: str, output_path: str) -> None:
        try:
            decrypt_file_direct(input_path, output_path, password, args.threads, args.io_buf_mb)
        except MalformedContainer as exc:  # IN changed since its header was read
            raise CliError(ExitCode.MALFORMED_INPUT, f"{quote(args.input)}: {exc}") from None
        except ValueError as exc:
            if str(exc) != _WRONG_PASSWORD:
                raise
            message = f"wrong password for {quote(args.input)}"
            raise CliError(ExitCode.WRONG_PASSWORD, message) from None

    job = Job("decrypt", operation, feed, total, f"deriving key (cost {header.cost})...",
              check_text)
    produce(args, source, target, job, private=True)
    return ExitCode.OK


def check_input(name: str) -> Source:
    """IN, found readable; regular files are opened to prove it."""
    descriptor = descriptor_named(name, STANDARD_INPUT)
    if descriptor is not None:
        require_open(descriptor, f"cannot read {quote(name)}")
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
        raise CliError(ExitCode.IO_ERROR, _cannot("read", name, exc)) from None
    if descriptor is not None or (is_stream_mode(info.st_mode) and streams_supported()):
        return Source(name, info, Stream(name, descriptor))
    return Source(name, info, None)


def check_destination(source: Source, name: str) -> str | Stream:
    """Where OUT goes: a Stream for standard output, a pipe or a device, which are written as they
    are; otherwise the name of a file to create or replace, which must not be IN under another
    name."""
    descriptor = descriptor_named(name, STANDARD_OUTPUT)
    if descriptor is not None:
        require_open(descriptor, f"cannot write {quote(name)}")
        _require_streams(name)
        try:
            os.fstat(descriptor)
        except OSError as exc:
            raise CliError(ExitCode.IO_ERROR, _cannot("write", name, exc)) from None
        return Stream(name, descriptor)
    try:
        info = os.stat(name)
    except OSError:
        return name  # created, or refused with its reason, by PendingOutput
    if stat.S_ISDIR(info.st_mode):
        directory = IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR))
        raise CliError(ExitCode.IO_ERROR, _cannot("write", name, directory))
    if is_stream_mode(info.st_mode) and streams_supported():
        return Stream(name, None)
    if os.path.samestat(info, source.info):
        raise CliError(
            ExitCode.USAGE, f"{quote(source.name)} and {quote(name)} are the same file"
        )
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
        raise CliError(ExitCode.IO_ERROR, _cannot("read", source.name, exc)) from None
    except MalformedContainer as exc:
        _close_opened(source, opened)
        raise CliError(ExitCode.MALFORMED_INPUT, f"{quote(source.name)}: {exc}") from None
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
            f"{quote(args.input)} asks for cost {header.cost} with a {len(header.salt)}-byte salt, "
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
            raise CliError(ExitCode.IO_ERROR, _cannot("write", name, exc)) from None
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
            raise CliError(ExitCode.IO_ERROR, _cannot("write", self.name, exc)) from None

    def abandon(self) -> None:
        self._pending.discard()

    def outcome(self) -> str:
        if os.path.lexists(self.name):
            return f"{quote(self.name)} is unchanged"
        return f"{quote(self.name)} was not created"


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
        return f"what was written to {quote(self.name)} is incomplete"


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
    resizes = progress.following_resizes() if progress is not None else contextlib.nullcontext()
    with resizes, _interrupts_as_flag() as interrupted:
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
            raise CliError(ExitCode.FAILED, "out of memory") from None
        except OSError as exc:
            message = _io_failure(exc, source.name, input_path, output.name)
            raise CliError(ExitCode.IO_ERROR, message) from None
        except ValueError as exc:  # a password the container cannot record, say
            raise CliError(ExitCode.USAGE, str(exc)) from None
        except RuntimeError as exc:
            raise CliError(ExitCode.FAILED, _runtime_failure(exc)) from None
        finally:
            output.abandon()  # nothing left to remove once finished
        if progress is not None:
            progress.finish(output.written())


def _io_failure(exc: OSError, input_name: str, input_path: str, output_name: str) -> str:
    """What the core's failure means, in the names the command was given: the core saw the path
    of a pending output or of a pipe of ours."""
    if exc.filename2 is not None:  # the core could not tell which side failed
        return f"reading {quote(input_name)} or writing {quote(output_name)} failed: {exc.strerror}"
    if exc.filename is not None and os.fsdecode(exc.filename) == input_path:
        return _cannot("read", input_name, exc)
    return _cannot("write", output_name, exc)


def _copy_failure(failure: BaseException, command: str, name: str) -> tuple[ExitCode, str]:
    if isinstance(failure, NotText):
        return ExitCode.USAGE, _terminal_refusal("decrypted data that is not text", command, name)
    return ExitCode.IO_ERROR, str(failure)


def _runtime_failure(exc: RuntimeError) -> str:
    """What a failure of the core, or of starting a thread, means."""
    if str(exc) in _THREADS_UNAVAILABLE:
        return "out of memory while starting workers"
    return str(exc)


def _terminal_refusal(what: str, command: str, name: str) -> str:
    return (
        f"{quote(name)} is a terminal, which cannot show {what}; redirect it to a file or a pipe, "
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
        try:
            self._thread.start()
        except RuntimeError as exc:
            raise CliError(ExitCode.FAILED, _runtime_failure(exc)) from None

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


def _end_process(code: ExitCode, message: str) -> NoReturn:
    say(message)
    with contextlib.suppress(AttributeError, OSError, ValueError):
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

    previous = {number: signal.signal(number, raise_flag) for number in _stopping_signals()}
    try:
        yield interrupted
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def _install_interrupt_handlers() -> None:
    """Every stopping signal stops cleanly (see _stopping_signals)."""
    if threading.current_thread() is not threading.main_thread():
        return
    for number in _stopping_signals():
        signal.signal(number, _raise_interrupt)


def _stopping_signals() -> tuple[int, ...]:
    """The signals that stop the command: all but those it was started ignoring, which stay
    ignored, as `nohup` and `trap '' INT` ask. Handlers set here never ignore, so this holds
    however often it is asked."""
    return tuple(
        number for number in _INTERRUPTS if signal.getsignal(number) is not signal.SIG_IGN
    )


def _raise_interrupt(signum: int, frame: FrameType | None) -> None:
    raise KeyboardInterrupt


def _stderr_is_terminal() -> bool:
    if is_closed(STANDARD_ERROR) or sys.stderr is None:
        return False
    try:
        return sys.stderr.isatty()
    except (OSError, ValueError):
        return False


def _require_streams(name: str) -> None:
    if not streams_supported():
        raise CliError(ExitCode.USAGE, f"{quote(name)} needs /dev/fd, which this system lacks; "
                                       "name a file instead")


def _cannot(action: str, name: str, exc: OSError) -> str:
    """A failure to read or write `name`, with the system's reason."""
    return f"cannot {action} {quote(name)}: {exc.strerror}"


def _shown(name: str, standard: str) -> str:
    """A name from the command line for a prompt: '-' as the `standard` stream it stands for."""
    return standard if name == STANDARD_STREAM else quote(name)


def _check_password_source(args: argparse.Namespace, stdin_carries: str | None) -> None:
    try:
        check_password_source(args.password_file, stdin_carries)
    except PasswordError as exc:
        raise CliError(ExitCode.USAGE, str(exc)) from None


def _password(
    args: argparse.Namespace, new: bool, stdin_carries: str | None = None, about: str = ""
) -> bytes:
    try:
        return obtain_password(args.password_file, new, stdin_carries, about)
    except PasswordError as exc:
        raise CliError(ExitCode.USAGE, str(exc)) from None
    except OSError as exc:
        raise CliError(ExitCode.IO_ERROR, _cannot("read", args.password_file, exc)) from None


_COMMANDS: dict[str, Callable[[argparse.Namespace], ExitCode]] = {
    "hash": command_hash,
    "verify": command_verify,
    "encrypt": command_encrypt,
    "decrypt": command_decrypt,
    "calibrate": command_calibrate,
}

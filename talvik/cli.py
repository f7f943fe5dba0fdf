"""The talvik command: hash and verify passwords, encrypt and decrypt files, calibrate the cost.

Every expected failure ends in one line on stderr and an exit status of its own (ExitCode); an
output file appears only complete, and an existing one is left alone by every failure.
"""

import argparse
import contextlib
import enum
import errno
import os
import signal
import stat
import sys
import threading
from collections.abc import Callable, Iterator, Sequence
from types import FrameType
from typing import NoReturn

import _talvik
import talvik
from talvik._calibrate import MAX_COST, measure_costs, pick_cost
from talvik._container import MAX_HEADER_SIZE, ContainerHeader, MalformedContainer
from talvik._container import parse_container_header
from talvik._output import PendingOutput
from talvik._passwords import PasswordError, obtain_password
from talvik._progress import ProgressLine

PROG = "talvik"
DEFAULT_COST = 10
DEFAULT_THREADS = 0
MAX_THREADS = 256
DEFAULT_IO_BUF_MB = 4
MAX_IO_BUF_MB = 1024
DEFAULT_TARGET_MS = 250.0
_TICK_SECONDS = 0.1
_INTERRUPTS = (signal.SIGINT, signal.SIGTERM)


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
  A password is read from a prompt without echo when standard input is a
  terminal (asked twice by hash and encrypt), otherwise from the first line of
  standard input, or from the first line of --password-file PATH. It is never
  taken from the command line.

exit status:
  0    success (verify: the password matches)
  1    verify: the password does not match
  2    usage error or unusable password
  3    wrong password
  4    malformed input: not a TALVIK01 container, or a malformed hash string
  5    I/O error
  6    other failure (out of memory)
  130  interrupted; no output was written
"""


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    args = build_parser().parse_args(argv)
    _install_interrupt_handlers()
    try:
        handler: Callable[[argparse.Namespace], ExitCode] = args.handler
        return handler(args)
    except CliError as error:
        print(f"{PROG}: error: {error.message}", file=sys.stderr)
        return error.code
    except KeyboardInterrupt:
        # At a password prompt the cursor still stands after the prompt.
        start = "\n" if sys.stdin.isatty() else ""
        print(f"{start}{PROG}: interrupted", file=sys.stderr)
        return ExitCode.INTERRUPTED
    except BrokenPipeError:
        # Whoever read our output has gone (`talvik calibrate | head -3`); nothing to report, but
        # stdout must not be flushed again at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return ExitCode.IO_ERROR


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
    streaming.add_argument("input", metavar="IN", help="file to read (may be a pipe)")
    streaming.add_argument("output", metavar="OUT", help="file to create or replace")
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
    verify_command.add_argument("hash", metavar="HASH", help="hash string from 'talvik hash'")
    verify_command.set_defaults(handler=command_verify)

    encrypt_command = commands.add_parser(
        "encrypt",
        parents=[streaming, password, cost, quiet],
        help="encrypt a file into the TALVIK01 format",
        description="Encrypt IN into OUT in the TALVIK01 format. OUT is replaced only when the "
        "whole file has been written.",
    )
    encrypt_command.set_defaults(handler=command_encrypt)

    decrypt_command = commands.add_parser(
        "decrypt",
        parents=[streaming, password, quiet],
        help="decrypt a TALVIK01 file",
        description="Decrypt the TALVIK01 file IN into OUT; the cost is read from IN. OUT is "
        "replaced only when the whole file has been written.",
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
    print(talvik.hash_password(password, cost=args.cost))
    return ExitCode.OK


def command_verify(args: argparse.Namespace) -> ExitCode:
    stored = os.fsencode(args.hash)
    try:
        talvik.extract_salt(stored)
    except ValueError:
        raise CliError(ExitCode.MALFORMED_INPUT, "malformed hash string") from None
    password = _password(args, new=False)
    matched = talvik.verify_password(password, stored, cost=args.cost)
    if not args.quiet:
        print("match" if matched else "no match")
    return ExitCode.OK if matched else ExitCode.MISMATCH


def command_encrypt(args: argparse.Namespace) -> ExitCode:
    source = check_input(args.input)
    target = check_destination(args.input, args.output)
    password = _password(args, new=True)

    def operation(path: str) -> None:
        _talvik.encrypt_file(
            os.fsencode(args.input),
            os.fsencode(path),
            password,
            cost=args.cost,
            threads=args.threads,
            io_buf_mb=args.io_buf_mb,
        )

    total = source.st_size if stat.S_ISREG(source.st_mode) else None
    try:
        produce(args, target, operation, "encrypt", total, f"deriving key (cost {args.cost})...")
    except RuntimeError:
        # The core reports every failure alike; the input was readable a moment ago, so unless
        # it no longer is, writing failed (a full disk, say).
        if stat.S_ISREG(source.st_mode):
            check_input(args.input)
        raise CliError(ExitCode.IO_ERROR, f"cannot write '{args.output}'") from None
    return ExitCode.OK


def command_decrypt(args: argparse.Namespace) -> ExitCode:
    source = check_input(args.input)
    header = read_container_header(args.input, source)
    target = check_destination(args.input, args.output)
    password = _password(args, new=False)

    def operation(path: str) -> None:
        _talvik.decrypt_file(
            os.fsencode(args.input),
            os.fsencode(path),
            password,
            threads=args.threads,
            io_buf_mb=args.io_buf_mb,
        )

    total = None if header is None else source.st_size - header.header_size
    note = "deriving key..." if header is None else f"deriving key (cost {header.cost})..."
    try:
        produce(args, target, operation, "decrypt", total, note)
    except ValueError:
        raise CliError(ExitCode.WRONG_PASSWORD, f"wrong password for '{args.input}'") from None
    except RuntimeError:
        if header is None:
            raise CliError(
                ExitCode.MALFORMED_INPUT,
                f"cannot decrypt '{args.input}': not a TALVIK01 container, or unreadable",
            ) from None
        # As for encrypt: unless the input changed since it was checked, writing failed.
        read_container_header(args.input, check_input(args.input))
        raise CliError(ExitCode.IO_ERROR, f"cannot write '{args.output}'") from None
    return ExitCode.OK


def command_calibrate(args: argparse.Namespace) -> ExitCode:
    print(f"{'cost':>4}  {'ms':>10}")
    table: list[tuple[int, float]] = []
    for cost, took in measure_costs(args.target_ms):
        table.append((cost, took))
        print(f"{cost:>4}  {took:>10.2f}", flush=True)
    cost, took = pick_cost(table, args.target_ms)
    print(f"pick: cost {cost} ({took:.1f} ms per hash, target {args.target_ms:g} ms)")
    return ExitCode.OK


def check_input(path: str) -> os.stat_result:
    """Fail with an I/O error unless `path` can be read; regular files are opened to prove it."""
    try:
        info = os.stat(path)
        if stat.S_ISDIR(info.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR))
        if stat.S_ISREG(info.st_mode):
            # Only regular files: opening a named pipe would wait for its writer.
            with open(path, "rb"):
                pass
    except OSError as exc:
        raise CliError(ExitCode.IO_ERROR, f"cannot read '{path}': {exc.strerror}") from None
    return info


def read_container_header(path: str, source: os.stat_result) -> ContainerHeader | None:
    """The header of a regular file, checked before the core runs; None for a pipe, whose first
    bytes would be consumed by reading them here."""
    if not stat.S_ISREG(source.st_mode):
        return None
    try:
        with open(path, "rb") as stream:
            prefix = stream.read(MAX_HEADER_SIZE)
    except OSError as exc:
        raise CliError(ExitCode.IO_ERROR, f"cannot read '{path}': {exc.strerror}") from None
    try:
        return parse_container_header(prefix)
    except MalformedContainer as exc:
        raise CliError(ExitCode.MALFORMED_INPUT, f"'{path}': {exc}") from None


def check_destination(input_path: str, output_path: str) -> str:
    """Where the output goes: `output_path` with symbolic links resolved, so that a link keeps
    pointing at the new file. Refuses what cannot be replaced by a regular file, and the input
    itself under another name."""
    if os.path.isdir(output_path):
        raise CliError(ExitCode.IO_ERROR, f"cannot write '{output_path}': it is a directory")
    if os.path.exists(output_path) and not os.path.isfile(output_path):
        # A device or a pipe would be replaced, not written to.
        raise CliError(ExitCode.IO_ERROR, f"cannot write '{output_path}': not a regular file")
    target = os.path.realpath(output_path)
    if not os.path.isdir(os.path.dirname(target)):
        raise CliError(ExitCode.IO_ERROR, f"cannot write '{output_path}': no such directory")
    try:
        same = os.path.exists(target) and os.path.samefile(input_path, target)
    except OSError as exc:
        raise CliError(ExitCode.IO_ERROR, f"cannot read '{input_path}': {exc.strerror}") from None
    if same:
        raise CliError(ExitCode.USAGE, f"'{input_path}' and '{output_path}' are the same file")
    return target


def produce(
    args: argparse.Namespace,
    target: str,
    operation: Callable[[str], None],
    label: str,
    total: int | None,
    waiting_note: str,
) -> None:
    """Run a file operation into a pending output and move the result onto `target`, the
    resolved args.output.

    Ctrl-C and SIGTERM only raise a flag meanwhile, so that no interruption can fall between
    creating the pending output and removing it.
    """
    progress = None
    if not args.quiet and sys.stderr.isatty():
        progress = ProgressLine(sys.stderr, label, total, waiting_note)
    with _interrupts_as_flag() as interrupted:
        try:
            pending = PendingOutput(target)
        except OSError as exc:
            message = f"cannot write '{args.output}': {exc.strerror}"
            raise CliError(ExitCode.IO_ERROR, message) from None
        with pending:
            try:
                run_in_worker(operation, pending, progress, interrupted)
            except MemoryError:
                message = "out of memory (try a smaller --io-buf-mb)"
                raise CliError(ExitCode.FAILED, message) from None
            if interrupted.is_set():
                if progress is not None:
                    progress.abandon()
                pending.discard()
                _exit_interrupted(args.output)
            try:
                pending.commit()
            except OSError as exc:
                message = f"cannot write '{args.output}': {exc.strerror}"
                raise CliError(ExitCode.IO_ERROR, message) from None


def run_in_worker(
    operation: Callable[[str], None],
    pending: PendingOutput,
    progress: ProgressLine | None,
    interrupted: threading.Event,
) -> None:
    """Run `operation(pending.path)` on a worker thread and follow it from this one until it ends
    or `interrupted` is set.

    The core releases the interpreter lock during file operations, so this thread stays free to
    draw the progress line and to notice Ctrl-C, which the core could not see.
    """
    failure: list[BaseException] = []

    def work() -> None:
        try:
            operation(pending.path)
        except BaseException as exc:
            failure.append(exc)

    worker = threading.Thread(target=work, name="talvik-file-operation", daemon=True)
    worker.start()
    while worker.is_alive() and not interrupted.is_set():
        if progress is not None:
            progress.update(pending.size())
        worker.join(_TICK_SECONDS)
    if interrupted.is_set():
        return
    if failure:
        if progress is not None:
            progress.abandon()
        raise failure[0]
    if progress is not None:
        progress.finish(pending.size())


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


def _exit_interrupted(destination: str) -> NoReturn:
    if os.path.lexists(destination):
        outcome = f"'{destination}' is unchanged"
    else:
        outcome = f"'{destination}' was not created"
    print(f"{PROG}: interrupted; {outcome}", file=sys.stderr)
    sys.stdout.flush()
    sys.stderr.flush()
    # The worker is still inside the core and cannot be cancelled. A normal interpreter exit would
    # let it take the interpreter lock back during shutdown, which can abort the process; what it
    # wrote has been removed already, so ending the process here loses nothing.
    os._exit(ExitCode.INTERRUPTED)


def _install_interrupt_handlers() -> None:
    """Ctrl-C and SIGTERM both stop cleanly, even where the shell started us ignoring Ctrl-C."""
    if threading.current_thread() is not threading.main_thread():
        return
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, _raise_interrupt)


def _raise_interrupt(signum: int, frame: FrameType | None) -> None:
    raise KeyboardInterrupt


def _password(args: argparse.Namespace, new: bool) -> bytes:
    try:
        return obtain_password(args.password_file, new)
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

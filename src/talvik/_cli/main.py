"""The talvik command: hash and verify passwords, encrypt and decrypt files, calibrate the cost.

Every expected failure ends in one line on stderr and an exit status of its own (ExitCode, see
_cli_messages); an output file appears only complete, and an existing one is left alone by every
failure. Pipes, devices and standard output are written as the data comes. The arguments are
parsed in _cli_args, passwords asked for in _passwords, and encrypt and decrypt run in _cli_job.
"""

import argparse
import os
import re
import sys
from collections.abc import Callable, Sequence

import talvik
from talvik._core import MAX_SALT_LENGTH
from talvik._cli.calibrate import measure_costs, pick_cost, time_hash_ms
from talvik._cli.args import command_parsers, parse_arguments
from talvik._cli.completion import completion_script
from talvik._cli.job import STANDARD_STREAM, Command, Interrupted, run_command, runtime_failure
from talvik._cli.messages import (
    PROG,
    STANDARD_INPUT,
    CliError,
    ExitCode,
    cannot,
    emit,
    error_line,
    occupy_closed_streams,
    quote,
    require_open,
    say,
    write_output,
)
from talvik._cli.rekey import run_rekey
from talvik._cli.signals import EndBySignal, end_by, install_interrupt_handlers, signal_of
from talvik._cli.passwords import (
    PasswordError,
    check_password_source,
    names_standard_input,
    obtain_password,
    read_first_line,
)

# "$<salt>$/$<digits>", or "$<salt>$/$<digits>$<digits>" from the lowest costs. The salt is what
# extract_salt can carry back; the digits are never empty.
_HASH_STRING = re.compile(rb"\$[^$\0]{0,%d}\$/\$[%%-~]+(\$[%%-~]*)?" % MAX_SALT_LENGTH)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    occupy_closed_streams()
    try:
        args = parse_arguments(argv)
        install_interrupt_handlers()
        return _COMMANDS[args.command](args)
    except CliError as error:
        say(error_line(error.message))
        return error.code
    except KeyboardInterrupt as interruption:
        outcome = interruption.outcome if isinstance(interruption, Interrupted) else None
        say(f"{PROG}: interrupted" + (f"; {outcome}" if outcome else ""))
        return end_by(signal_of(interruption))
    except EndBySignal as ending:
        return end_by(ending.signum)
    except MemoryError:
        say(error_line("out of memory"))
        return ExitCode.FAILED
    except RuntimeError as exc:
        say(error_line(runtime_failure(exc)))
        return ExitCode.FAILED


def command_hash(args: argparse.Namespace) -> ExitCode:
    password = _password(args, new=True)
    emit(talvik.hash_password(password, cost=args.cost))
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
    matched = talvik.verify_password(password, stored, cost=args.cost)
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
        raise CliError(ExitCode.IO_ERROR, cannot("read", path, exc)) from None
    return line or b""


def command_calibrate(args: argparse.Namespace) -> ExitCode:
    emit(f"{'cost':>4}  {'ms':>10}")
    table: list[tuple[int, float]] = []

    for cost, took in measure_costs(args.target_ms, time_hash_ms):
        table.append((cost, took))
        emit(f"{cost:>4}  {took:>10.2f}")
    cost, took = pick_cost(table, args.target_ms)
    emit(f"pick: cost {cost} ({took:.1f} ms per hash, target {args.target_ms:g} ms)")
    return ExitCode.OK


def command_encrypt(args: argparse.Namespace) -> ExitCode:
    def password(stdin_carries: str | None) -> bytes:
        about = f" for {_name_in_prompt(args.output, 'standard output')}"
        return _password(args, new=True, stdin_carries=stdin_carries, about=about)

    return run_command(Command(args, True, password, lambda _: None))


def command_decrypt(args: argparse.Namespace) -> ExitCode:
    def password(stdin_carries: str | None) -> bytes:
        about = f" for decrypting {_name_in_prompt(args.input, 'standard input')}"
        return _password(args, new=False, stdin_carries=stdin_carries, about=about)

    return run_command(
        Command(args, False, password, lambda carries: _check_password_source(args, carries))
    )


def command_rekey(args: argparse.Namespace) -> ExitCode:
    def current(_: str | None) -> bytes:
        return _password(args, new=False, about=f" for decrypting {quote(args.file)}")

    def new(_: str | None) -> bytes:
        return _password_from(args.new_password_file, new=True, about=f" for {quote(args.file)}")

    return run_rekey(args, current, new)


def _name_in_prompt(name: str, standard: str) -> str:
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
    return _password_from(args.password_file, new, stdin_carries, about)


def _password_from(
    path: str | None, new: bool, stdin_carries: str | None = None, about: str = ""
) -> bytes:
    try:
        return obtain_password(path, new, stdin_carries, about)
    except PasswordError as exc:
        raise CliError(ExitCode.USAGE, str(exc)) from None
    except OSError as exc:
        # Only a password file is read with an OSError to tell; a prompt's turns into the above.
        raise CliError(ExitCode.IO_ERROR, cannot("read", path or "/dev/tty", exc)) from None


def command_help(args: argparse.Namespace) -> ExitCode:
    parser = args.parser if args.topic is None else command_parsers(args.parser)[args.topic]
    parser.print_help()
    return ExitCode.OK


def command_completion(args: argparse.Namespace) -> ExitCode:
    write_output(completion_script(args.shell, args.parser))
    return ExitCode.OK


_COMMANDS: dict[str, Callable[[argparse.Namespace], ExitCode]] = {
    "hash": command_hash,
    "verify": command_verify,
    "encrypt": command_encrypt,
    "decrypt": command_decrypt,
    "calibrate": command_calibrate,
    "rekey": command_rekey,
    "help": command_help,
    "completion": command_completion,
}

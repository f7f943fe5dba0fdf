"""The command's arguments: its parser, the numbers it accepts, and how it answers a mistake.

A mistake after a command name is answered with that command's usage; --help and --version are
output like any other, so a failure to write them is an I/O error.
"""

from __future__ import annotations

import argparse
import os
import re
import sys
from collections.abc import Callable, Sequence

import talvik
from talvik._checks import MAX_COST
from talvik._core import DEFAULT_CHUNK_MIB, DEFAULT_COST
from talvik._cli.calibrate import STOP_FACTOR
from talvik._cli.messages import PROG, ExitCode, one_line, quote, say, show, write_output

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    from typing import Any, NoReturn

COMMAND_NAMES = ("hash", "verify", "encrypt", "decrypt", "rekey", "calibrate", "help",
                 "completion")
SHELLS = ("bash", "zsh", "fish")
DEFAULT_MAX_COST = 22
DEFAULT_THREADS = 0
MAX_THREADS = 256
DEFAULT_IO_BUF_MB = DEFAULT_CHUNK_MIB
MAX_IO_BUF_MB = 1024
DEFAULT_TARGET_MS = 250.0
MIN_TARGET_MS = 1.0
MAX_TARGET_MS = 60_000.0
# Help text's width when neither $COLUMNS nor a terminal tells one, as in shutil.
_DEFAULT_COLUMNS = 80
# The columns that argparse leaves free at the right of the terminal's width.
_HELP_MARGIN = 2

# Only what a person types as a number: no signs, spaces, underscores or digits of other scripts,
# which int() and float() take, and no exponents, infinities or NaN.
_WHOLE_NUMBER = re.compile(r"[0-9]+")
_DECIMAL_NUMBER = re.compile(r"[0-9]+(\.[0-9]*)?|\.[0-9]+")

_EPILOG = """\
passwords:
  A password is read from the first line of --password-file PATH ('-':
  standard input), otherwise from a prompt without echo when a terminal is
  there (asked twice by hash and encrypt), otherwise from the first line of
  standard input. When standard input carries the data (IN is '-') or the hash
  (--hash-file -), the password comes from a file or the terminal. It is never
  taken from the command line.

exit status:
  0    success (verify: the password matches)
  1    verify: the password does not match
  2    usage error, unusable password, or an existing file OUT without --force
  3    wrong password
  4    malformed input: not a TALVIK01 container, one asking for more work than
       --max-cost allows, or a malformed hash string
  5    I/O error
  6    other failure (out of memory)
  A command stopped by SIGINT, SIGTERM, SIGHUP or SIGQUIT ends by that signal
  once it has removed its partial output, and one whose output pipe closed
  ends quietly by SIGPIPE, as other tools do (a shell shows 128 + the signal).
"""


class Parser(argparse.ArgumentParser):
    """An argument parser that refuses what it does not know with its own usage, keeps its
    messages on one line, and reports a failure to write its help."""

    def __init__(self, **options: Any) -> None:
        options.setdefault("formatter_class", _sized(argparse.HelpFormatter))
        options.setdefault("allow_abbrev", False)  # long options are spelt out
        super().__init__(**options)

    def parse_known_args(  # type: ignore[override]
        self, args: Sequence[str] | None = None, namespace: argparse.Namespace | None = None
    ) -> tuple[argparse.Namespace, list[str]]:
        # A command's parser is run through this method: refusing here, rather than in the top
        # parser, shows the usage of the command whose arguments are wrong.
        arguments = list(sys.argv[1:] if args is None else args)
        if (unknown := self._unknown_option(arguments)) is not None:
            self.error(f"unknown option {unknown}")
        parsed, extras = super().parse_known_args(arguments, namespace)
        if extras:
            self.error(f"unrecognized arguments: {' '.join(extras)}")
        return parsed, extras

    def _unknown_option(self, arguments: list[str]) -> str | None:
        """The first option in `arguments` that this parser does not know, looked for before
        parsing: argparse would report a missing argument first. Only the options before the
        command name are this parser's when it has commands."""
        known = self._option_string_actions
        takes_value = {name for name, action in known.items() if action.nargs != 0}
        expects_value = False
        for argument in arguments:
            if expects_value:
                expects_value = False
                continue
            if argument == "--":
                return None
            if not argument.startswith("-") or argument == "-":
                if self._subparsers is not None:
                    return None  # the command's parser judges the rest
                continue
            name = argument.split("=", 1)[0]
            if name in known:
                expects_value = name in takes_value and "=" not in argument
            elif argument[:2] in known and not argument.startswith("--"):
                expects_value = False  # a short option with its value or more short flags
            else:
                return argument
        return None

    def error(self, message: str) -> NoReturn:
        self.print_usage()
        say(f"{self.prog}: error: {one_line(message)}")
        self.exit(ExitCode.USAGE)

    def print_usage(self, file: Any = None) -> None:
        if file is None:
            show(self.format_usage())
        else:
            super().print_usage(file)

    def print_help(self, file: Any = None) -> None:
        if file is None:
            write_output(self.format_help())
        else:
            super().print_help(file)


class _Version(argparse.Action):
    def __init__(self, option_strings: list[str], dest: str = argparse.SUPPRESS,
                 default: str = argparse.SUPPRESS, help: str | None = None) -> None:
        super().__init__(option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: object, option_string: str | None = None) -> None:
        write_output(f"{PROG} {talvik.__version__}\n")
        parser.exit()


def build_parser() -> Parser:
    parser = Parser(
        prog=PROG,
        description="Password hashing and TALVIK01 file encryption.",
        epilog=_EPILOG,
        formatter_class=_sized(argparse.RawDescriptionHelpFormatter),
    )
    parser.add_argument("--version", action=_Version, help="show the version and exit")
    # Not required here: a missing command is refused once the options before it are known, so
    # that an unknown option is reported as such.
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")

    password = Parser(add_help=False)
    password.add_argument(
        "--password-file", metavar="PATH",
        help="read the password from the first line of PATH ('-': standard input)",
    )
    cost = Parser(add_help=False)
    cost.add_argument(
        "--cost",
        type=whole_number(0, MAX_COST),
        metavar="N",
        default=DEFAULT_COST,
        help=f"work factor, 2^cost rounds (0-{MAX_COST}, default {DEFAULT_COST})",
    )
    quiet = Parser(add_help=False)
    quiet.add_argument("-q", "--quiet", action="store_true", help="print no progress or result")
    streaming = Parser(add_help=False)
    streaming.add_argument("input", metavar="IN", help="file to read; '-' for standard input")
    streaming.add_argument(
        "output", metavar="OUT", help="file to create or replace; '-' for standard output"
    )
    streaming.add_argument(
        "-f", "--force",
        action="store_true",
        help="replace an existing file OUT, even one whose permissions do not allow writing it",
    )
    tuning = Parser(add_help=False)
    tuning.add_argument(
        "--threads",
        type=whole_number(0, MAX_THREADS),
        default=DEFAULT_THREADS,
        metavar="N",
        help=f"worker threads for the cipher (default 0: one per CPU core, at most {MAX_THREADS})",
    )
    tuning.add_argument(
        "--io-buf-mb",
        type=whole_number(1, MAX_IO_BUF_MB),
        default=DEFAULT_IO_BUF_MB,
        metavar="N",
        help=f"the unit of work in MiB that is split among the worker threads (default "
        f"{DEFAULT_IO_BUF_MB}, at most {MAX_IO_BUF_MB}); it does not set how much memory is used",
    )

    commands.add_parser(
        "hash",
        parents=[password, cost],
        help="hash a password and print the hash string",
        description="Hash a password and print the hash string. The string does not record the "
        "cost: keep it, and pass the same --cost to verify.",
    )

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

    commands.add_parser(
        "encrypt",
        parents=[streaming, tuning, password, cost, quiet],
        help="encrypt a file into the TALVIK01 format",
        description="Encrypt IN into OUT in the TALVIK01 format. A file OUT is replaced only "
        "when the whole file has been written; a pipe or device is written as the data comes.",
    )

    decrypt_command = commands.add_parser(
        "decrypt",
        parents=[streaming, tuning, password, quiet],
        help="decrypt a TALVIK01 file",
        description="Decrypt the TALVIK01 file IN into OUT; the cost is read from IN. A file OUT "
        "is replaced only when the whole file has been written, and a new one is readable by its "
        "owner only.",
    )
    _add_max_cost(decrypt_command)

    rekey_command = commands.add_parser(
        "rekey",
        parents=[password, tuning, quiet],
        help="change the password of a TALVIK01 file in place",
        description="Change the password of the TALVIK01 file FILE: it is decrypted with the "
        "current password and encrypted with the new one in one pass, with no plaintext on "
        "disk, and replaced, keeping its mode, only once the whole file has been through. A "
        "wrong current password, a failure or an interruption leaves FILE as it was.",
    )
    rekey_command.add_argument("file", metavar="FILE", help="the container to change")
    rekey_command.add_argument(
        "--new-password-file", metavar="PATH",
        help="read the new password from the first line of PATH ('-': standard input)",
    )
    rekey_command.add_argument(
        "--cost", type=whole_number(0, MAX_COST), metavar="N", default=None,
        help=f"work factor of the new container (0-{MAX_COST}; default: the container's)",
    )
    _add_max_cost(rekey_command)

    help_command = commands.add_parser(
        "help", help="show the help of talvik or of one of its commands",
        description="Show the help of talvik, or of COMMAND.",
    )
    help_command.add_argument("topic", metavar="COMMAND", nargs="?", choices=COMMAND_NAMES,
                              help="the command to show the help of")
    completion_command = commands.add_parser(
        "completion", help="print a shell completion script",
        description="Print a script that completes talvik's commands, options and files in "
        "SHELL. For bash: eval \"$(talvik completion bash)\" in ~/.bashrc; for zsh, the same in "
        "~/.zshrc; for fish: talvik completion fish > ~/.config/fish/completions/talvik.fish.",
    )
    completion_command.add_argument("shell", metavar="SHELL", choices=SHELLS,
                                    help="bash, zsh or fish")

    calibrate_command = commands.add_parser(
        "calibrate",
        help="measure hash times and pick a cost",
        description="Time one password hash at each cost on this machine, from cost 0 up to "
        f"the first one taking more than {STOP_FACTOR} times the target, at most cost "
        f"{MAX_COST}, and pick the cost closest to the target. Encryption and "
        "decryption derive their key with two hashes.",
    )
    calibrate_command.add_argument(
        "--target-ms",
        type=decimal_number(MIN_TARGET_MS, MAX_TARGET_MS),
        default=DEFAULT_TARGET_MS,
        metavar="MS",
        help=f"time one hash should take ({MIN_TARGET_MS:g}-{MAX_TARGET_MS:g}, "
        f"default {DEFAULT_TARGET_MS:g})",
    )
    return parser


def _sized(formatter: type[argparse.HelpFormatter]) -> Callable[[str], argparse.HelpFormatter]:
    """`formatter`, as wide as argparse makes it, without the import of shutil that argparse makes
    for it: slow, and made for every argument that a parser is given."""

    def make(prog: str) -> argparse.HelpFormatter:
        return formatter(prog, width=_columns() - _HELP_MARGIN)

    return make


def _columns() -> int:
    """The width that shutil.get_terminal_size() gives: $COLUMNS, or else that of the terminal on
    standard output, or else 80."""
    try:
        columns = int(os.environ["COLUMNS"])
    except (KeyError, ValueError):
        columns = 0
    if columns > 0:
        return columns
    stdout = sys.__stdout__
    try:
        terminal = os.get_terminal_size(stdout.fileno()).columns if stdout is not None else 0
    except (ValueError, OSError):
        terminal = 0
    return terminal or _DEFAULT_COLUMNS


def epilog_sections() -> list[tuple[str, str]]:
    """The sections of the help's closing text: (title, body), the body without its indent."""
    sections = []
    for block in _EPILOG.strip("\n").split("\n\n"):
        title, _, body = block.partition(":\n")
        lines = body.splitlines()
        sections.append((title, "\n".join(line.removeprefix("  ") for line in lines)))
    return sections


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.error("the following arguments are required: COMMAND")
    args.parser = parser
    return args


def command_parsers(parser: argparse.ArgumentParser) -> dict[str, argparse.ArgumentParser]:
    """Each command's parser, by name, in the order of the help."""
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            return dict(action.choices)
    return {}


def whole_number(low: int, high: int) -> Callable[[str], int]:
    """A parser of decimal digits naming a number from `low` to `high`."""

    def parse(text: str) -> int:
        if not _WHOLE_NUMBER.fullmatch(text):
            raise argparse.ArgumentTypeError(
                f"{quote(text)} is not a whole number from {low} to {high}")
        # Beyond the digits of `high` it is out of range; int() would refuse thousands of digits.
        digits = text.lstrip("0") or "0"
        value = int(digits) if len(digits) <= len(str(high)) else high + 1
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{text} is not from {low} to {high}")
        return value

    return parse


def decimal_number(low: float, high: float) -> Callable[[str], float]:
    """A parser of decimal digits with an optional fraction, naming a number from `low` to
    `high`."""

    def parse(text: str) -> float:
        if not _DECIMAL_NUMBER.fullmatch(text):
            raise argparse.ArgumentTypeError(
                f"{quote(text)} is not a decimal number from {low:g} to {high:g}")
        value = float(text)
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{text} is not from {low:g} to {high:g}")
        return value

    return parse



def _add_max_cost(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--max-cost",
        type=whole_number(0, MAX_COST),
        default=DEFAULT_MAX_COST,
        metavar="N",
        help="refuse a container asking for more work than cost N with a 16-character salt "
        f"(default {DEFAULT_MAX_COST})",
    )

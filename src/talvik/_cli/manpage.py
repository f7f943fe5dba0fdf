"""The manual page talvik(1), made from the command's parser, so that it lists exactly the
commands and options the command takes. The page installed with the package (talvik.1 at the
top of the source tree) is this module's output; a test keeps the two the same:

    python -m talvik._cli.manpage > talvik.1
"""

from __future__ import annotations

import argparse
import sys

from talvik._cli.args import build_parser, command_parsers, epilog_sections
from talvik._cli.messages import PROG


def roff(text: str) -> str:
    """`text` as roff shows it: backslashes and hyphens spelt out, no line taken as a request."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\n".join("\\&" + line if line.startswith((".", "'")) else line
                     for line in text.splitlines())


def _option(action: argparse.Action) -> str:
    names = ", ".join(f"\\fB{roff(name)}\\fR" for name in action.option_strings)
    if action.nargs != 0 and action.metavar:
        names += f" \\fI{roff(str(action.metavar))}\\fR"
    return names


def manual_page() -> str:
    import talvik

    parser = build_parser()
    commands = command_parsers(parser)
    summary = (parser.description or "").rstrip(".")
    lines = [
        f'.TH {PROG.upper()} 1 "" "{PROG} {talvik.__version__}" "User Commands"',
        ".SH NAME",
        f"{PROG} \\- {roff(summary[:1].lower() + summary[1:])}",
        ".SH SYNOPSIS",
    ]
    for name, sub in commands.items():
        usage = sub.format_usage().removeprefix("usage: ").split(None, 2)[2:]
        lines += [f".B {PROG} {name}", roff(" ".join(" ".join(usage).split())), ".br"]
    lines += [".SH COMMANDS"]
    for name, sub in commands.items():
        lines += [f".SS {name}", roff(sub.description or "")]
        for action in sub._actions:
            if isinstance(action, argparse._HelpAction):
                continue
            label = _option(action) if action.option_strings else f"\\fI{roff(str(action.metavar))}\\fR"
            lines += [".TP", label, roff(action.help or "")]
    for title, body in epilog_sections():
        lines += [f".SH {roff(title.upper())}", ".nf", roff(body), ".fi"]
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    sys.stdout.write(manual_page())

"""Shell completion scripts for bash, zsh and fish, made from the command's own parser, so that
they complete exactly the commands and options it takes.

Options that take a PATH, and the IN, OUT and FILE arguments, complete file names; an argument
with a fixed set of values completes those values; numbers complete nothing.
"""

from __future__ import annotations

import argparse

from talvik._cli.args import command_parsers
from talvik._cli.messages import PROG

# Arguments and option values that name files.
_FILE_METAVARS = ("PATH", "IN", "OUT", "FILE")


class _Command:
    """What completion needs of one command's parser."""

    def __init__(self, name: str, parser: argparse.ArgumentParser) -> None:
        self.name = name
        self.help = parser.description or ""
        self.options: list[argparse.Action] = [a for a in parser._actions if a.option_strings]
        self.positionals = [a for a in parser._actions if not a.option_strings]

    def option_words(self) -> list[str]:
        return [name for action in self.options for name in action.option_strings]

    def file_options(self) -> list[str]:
        return [name for action in self.options if action.metavar in _FILE_METAVARS
                for name in action.option_strings]

    def value_options(self) -> list[str]:
        return [name for action in self.options if action.nargs != 0
                for name in action.option_strings]

    def takes_files(self) -> bool:
        return any(action.metavar in _FILE_METAVARS for action in self.positionals)

    def choices(self) -> list[str]:
        return [str(choice) for action in self.positionals for choice in action.choices or ()]


def completion_script(shell: str, parser: argparse.ArgumentParser) -> str:
    commands = [_Command(name, sub) for name, sub in command_parsers(parser).items()]
    top = [name for action in parser._actions for name in action.option_strings]
    if shell == "fish":
        return _fish(commands, top)
    script = _bash(commands, top)
    if shell == "zsh":
        return "autoload -U +X bashcompinit && bashcompinit\n" + script
    return script


def _words(words: list[str]) -> str:
    return " ".join(words)


def _bash(commands: list[_Command], top: list[str]) -> str:
    function = f"_{PROG}_complete"
    lines = [
        f"# {PROG} completion for bash (and zsh through bashcompinit): made by"
        f" '{PROG} completion'.",
        f"{function}() {{",
        '    local cur="${COMP_WORDS[COMP_CWORD]}" prev="${COMP_WORDS[COMP_CWORD-1]}"',
        '    local command="" i',
        "    COMPREPLY=()",
        "    for ((i = 1; i < COMP_CWORD; i++)); do",
        '        case "${COMP_WORDS[i]}" in',
        "            -*) ;;",
        '            *) command="${COMP_WORDS[i]}"; break ;;',
        "        esac",
        "    done",
        '    if [ -z "$command" ]; then',
        f'        COMPREPLY=($(compgen -W "{_words([c.name for c in commands] + top)}" -- "$cur"))',
        "        return",
        "    fi",
        '    case "$command" in',
    ]
    for command in commands:
        lines.append(f"        {command.name})")
        if command.file_options():
            lines += [
                '            case "$prev" in',
                f"                {'|'.join(command.file_options())})",
                '                    COMPREPLY=($(compgen -f -- "$cur")); return ;;',
                "            esac",
            ]
        others = [o for o in command.value_options() if o not in command.file_options()]
        if others:
            lines += [
                '            case "$prev" in',
                f"                {'|'.join(others)}) return ;;",
                "            esac",
            ]
        values = ('$(compgen -f -- "$cur")' if command.takes_files()
                  else f'$(compgen -W "{_words(command.choices())}" -- "$cur")')
        lines += [
            '            if [[ "$cur" == -* ]]; then',
            f'                COMPREPLY=($(compgen -W "{_words(command.option_words())}" -- "$cur"))',
            "            else",
            f"                COMPREPLY=({values})",
            "            fi",
            "            ;;",
        ]
    lines += ["    esac", "}", f"complete -o filenames -F {function} {PROG}", ""]
    return "\n".join(lines)


def _fish_quote(text: str) -> str:
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def _fish(commands: list[_Command], top: list[str]) -> str:
    lines = [f"# {PROG} completion for fish: made by '{PROG} completion fish'.",
             f"complete -c {PROG} -f"]
    names = " ".join(command.name for command in commands)
    for command in commands:
        summary = command.help.split(". ")[0].rstrip(".")
        lines.append(f"complete -c {PROG} -n 'not __fish_seen_subcommand_from {names}'"
                     f" -a {command.name} -d {_fish_quote(summary)}")
    for command in commands:
        seen = f"-n '__fish_seen_subcommand_from {command.name}'"
        for action in command.options:
            flags = []
            for name in action.option_strings:
                flags.append(f"-l {name[2:]}" if name.startswith("--") else f"-s {name[1:]}")
            value = ""
            if action.nargs != 0:
                value = " -r -F" if action.metavar in _FILE_METAVARS else " -x"
            about = _fish_quote((action.help or "").replace("%", "%%").split(" (")[0])
            lines.append(f"complete -c {PROG} {seen} {' '.join(flags)}{value} -d {about}")
        if command.takes_files():
            lines.append(f"complete -c {PROG} {seen} -F")
        elif command.choices():
            lines.append(f"complete -c {PROG} {seen} -a {_fish_quote(' '.join(command.choices()))}")
    return "\n".join(lines) + "\n"

"""The README's command-line examples, run as written, and what it says about container salts."""

import pathlib
import re
import subprocess
import sys

import pytest

from test_cli import PASSWORD
from test_cli_streams import container_asking_for, shell

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def command_line_examples() -> list[tuple[list[str], list[str]]]:
    """(commands, expected output lines) of every example in the README's command-line section.

    An example is a run of indented lines: "$ command" lines, each followed by what it prints. An
    expected line of only "..." stands for any number of lines, and "..." within a line for any
    text.
    """
    text = README.read_text()
    section = text[text.index("\n## Command line\n") :]
    section = section[: section.index("\n## ", 1)]
    examples: list[tuple[list[str], list[str]]] = []
    indent = None
    for line in section.splitlines():
        depth = len(line) - len(line.lstrip(" "))
        if indent is not None and line.strip() and depth >= indent:
            line = line[indent:]
            commands, output = examples[-1]
            if line.startswith("$ ") and not output:
                commands.append(line[2:])
            elif line.startswith("$ "):
                examples.append(([line[2:]], []))
            else:
                output.append(line)
            continue
        indent = None
        if depth >= 4 and line[depth:].startswith("$ "):
            indent = depth
            examples.append(([line[depth + 2 :]], []))
    return examples


def output_pattern(lines: list[str]) -> re.Pattern[str]:
    parts = []
    for line in lines:
        if line.strip() == "...":
            parts.append(r"(?:.*\n)*")
        else:
            parts.append(".*".join(map(re.escape, line.split("..."))) + r"\n")
    return re.compile("".join(parts))


EXAMPLES = command_line_examples()


def test_the_examples_were_found():
    commands = [command for commands, _ in EXAMPLES for command in commands]
    for name in ("hash", "verify", "encrypt", "decrypt", "rekey", "calibrate"):
        assert any(command.startswith(f"talvik {name} ") for command in commands), name
    assert any("--hash-file -" in command for command in commands)


@pytest.fixture(scope="module")
def sandbox(tmp_path_factory) -> pathlib.Path:
    """The files the examples start from; the examples run in order and make the rest."""
    directory = tmp_path_factory.mktemp("readme")
    (directory / "pw.txt").write_text(PASSWORD + "\n")
    (directory / "new.txt").write_text("a new password\n")
    (directory / "report.pdf").write_bytes(b"%PDF-1.7 a report\n" * 500)
    (directory / "photos").mkdir()
    (directory / "photos" / "beach.jpg").write_bytes(bytes(range(256)) * 400)
    (directory / "notes.txt").write_text("day two: the sea\n")
    (directory / "journal.txt").write_text("day one: the hills\n")
    (directory / "archive.tlv").write_bytes(container_asking_for(25, 16))
    return directory


@pytest.mark.parametrize(
    ("commands", "expected"), EXAMPLES, ids=[commands[0][:40] for commands, _ in EXAMPLES]
)
def test_example_runs_as_written(sandbox, commands, expected):
    result = shell("set +o pipefail; exec 2>&1\n" + "\n".join(commands), sandbox)
    shown = result.stdout.decode()
    assert output_pattern(expected).fullmatch(shown), (commands, shown)


@pytest.mark.needs_posix("the examples, which run under bash")
def test_examples_left_what_they_say(sandbox):
    """Runs after the examples (pytest keeps the file's order): report.pdf went through
    encrypt and decrypt, and decrypting notes to /dev/stdout appended to the journal."""
    assert (sandbox / "report.pdf").read_bytes() == b"%PDF-1.7 a report\n" * 500
    assert (sandbox / "journal.txt").read_text() == "day one: the hills\nday two: the sea\n"
    assert not (sandbox / "archive.tar").exists()


def test_container_salts_take_two_characters_from_the_count():
    """Characters 1 and 2 of the n-th container salt of a process are 37 + n mod 89 and
    37 + (n div 256) mod 89, as the README says."""
    code = (
        "import talvik\n"
        "for _ in range(300):\n"
        "    print(talvik.encrypt_bytes(b'', 'pw', cost=0)[10:26].decode())\n"
    )
    salts = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           check=True, timeout=60).stdout.split()
    assert len(salts) == 300
    for n, salt in enumerate(salts, start=1):
        assert salt[1:3] == chr(37 + n % 89) + chr(37 + n // 256 % 89), n
    assert salts[0][1:3] == "&%"
    assert len({salt[3:] for salt in salts}) == 300  # the rest differs every time

"""The progress line shares its terminal: drawn only in the foreground and by one command at a
time, cleared before any message, fitted to a narrower window, and honest about what it counts."""

import contextlib
import os
import re
import signal
import struct
import subprocess
import sys

import pytest

try:
    import fcntl
    import termios
except ImportError:  # no terminals to drive: the tests skip (needs_pty)
    fcntl = termios = None

import talvik
from talvik._cli.progress import ERASE_ROW, TYPED_NOTE, UP, DrawingLock, ProgressLine
from test_cli import (
    MiB,
    PASSWORD,
    SCRIPT,
    TIMEOUT,
    Terminal,
    command,
    finish_on_terminal,
    open_terminal,
)
from test_cli_process import PROMPT, Shell, files  # noqa: F401 (a fixture)

pytestmark = pytest.mark.needs_pty


def on_terminal(script: str, cwd, stdin=subprocess.DEVNULL) -> tuple[int, str]:
    """Run a bash script with standard error (and `stdin`, if "terminal") on a new
    pseudo-terminal; its status and what the terminal showed."""
    controller, terminal_side = open_terminal()
    environment = {**os.environ, "PATH": f"{SCRIPT.parent}:{os.environ['PATH']}"}
    process = subprocess.Popen(
        ["bash", "-c", script], cwd=cwd, env=environment, stdout=subprocess.DEVNULL,
        stderr=terminal_side, stdin=terminal_side if stdin == "terminal" else stdin,
    )
    os.close(terminal_side)
    return finish_on_terminal(process, Terminal(controller))


def test_summary_counts_the_bytes_of_a_pipe(files):  # noqa: F811
    code, shown = on_terminal(
        "head -c 5767168 /dev/zero | talvik encrypt - out.tlv --cost 0 --password-file pw.txt",
        files)
    assert code == 0, shown
    assert re.search(r"\rencrypt  5\.5 MiB in \d+\.\d s *\r\n$", shown), shown


def test_commands_of_one_pipeline_draw_one_at_a_time(files):  # noqa: F811
    code, shown = on_terminal(
        "head -c 314572800 /dev/zero"
        " | talvik encrypt - - --cost 0 --password-file pw.txt"
        " | talvik decrypt - out --password-file pw.txt", files)
    assert code == 0, shown
    frames = [frame for frame in re.split(r"[\r\n]+", shown) if frame.strip()]
    assert frames, shown
    for frame in frames:  # no frame holds a piece of the other command's line
        assert frame.startswith(("encrypt  ", "decrypt  ")), frames
        assert frame.count("crypt") == 1, frames
    summaries = [frame for frame in frames if re.search(r" in \d+\.\d s *$", frame)]
    # The one that drew sums up; the other, if it never had the line, says nothing.
    labels = [frame.split()[0] for frame in summaries]
    assert labels and len(set(labels)) == len(labels), frames


def test_a_background_command_draws_nothing_and_never_stops_for_it(files):  # noqa: F811
    (files / "big.bin").write_bytes(bytes(64 * MiB))
    shell = Shell(files)
    try:
        shell.run("stty tostop; talvik encrypt big.bin big.tlv --cost 0 --password-file pw.txt"
                  " --io-buf-mb 1 & wait $!; echo status $?")
        shell.terminal.expect("status 0")
        shell.run("stty -tostop")
        shell.terminal.expect(PROMPT)
    finally:
        shown = shell.close()
    assert "encrypt  " not in shown and "Stopped" not in shown, shown
    assert talvik.decrypt_bytes((files / "big.tlv").read_bytes(), PASSWORD) == bytes(64 * MiB)


def test_typed_input_is_said_once_and_left_to_the_typing(files):  # noqa: F811
    controller, terminal_side = open_terminal()
    process = subprocess.Popen(
        command("encrypt", "-", "typed.tlv", "--cost", 0, "--password-file", "pw.txt"),
        cwd=files, stdin=terminal_side, stdout=subprocess.DEVNULL, stderr=terminal_side)
    os.close(terminal_side)
    terminal = Terminal(controller)
    try:
        terminal.expect(re.escape(f"encrypt  {TYPED_NOTE}") + r" *\r\n")
        terminal.write("typed by hand\n\x04")
        assert process.wait(timeout=TIMEOUT) == 0
        shown = terminal.read_to_end()
    finally:
        process.kill()
        process.wait()
        os.close(controller)
    assert "deriving key" not in shown and "%" not in shown, shown
    assert talvik.decrypt_bytes((files / "typed.tlv").read_bytes(), PASSWORD) == b"typed by hand\n"


def test_a_narrowed_window_leaves_no_fragments():
    controller, terminal_side = open_terminal(columns=100)
    with open(terminal_side, "w") as stream:
        line = ProgressLine(stream, "encrypt", 4 * MiB, "deriving key (cost 10)...",
                            clock=iter(range(100)).__next__)
        with line.following_resizes():
            line.update(MiB)
            fcntl.ioctl(terminal_side, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 30, 0, 0))
            os.kill(os.getpid(), signal.SIGWINCH)
            line.update(2 * MiB)
            line.abandon()
    try:
        shown = Terminal(controller).read_to_end()
    finally:
        os.close(controller)
    wide, narrow = shown.split(ERASE_ROW, 1)
    assert len(wide.strip("\r")) == 99
    # 99 columns wrap over four rows of 30: this one and the three above are cleared.
    assert narrow.startswith((UP + ERASE_ROW) * 3)
    redrawn = narrow[len((UP + ERASE_ROW) * 3):]
    assert len(redrawn.split("\r")[0]) == 29
    assert redrawn.endswith("\r" + " " * 29 + "\r")  # cleared before whatever follows


def hold_terminal(terminal_side: int, holder: str) -> int:
    """Another command's hold on the terminal, taken here, and what it shows: a prompt (its
    flock) or a progress line (its record lock, Linux only); the descriptor that holds it."""
    held = os.open(os.ttyname(terminal_side), os.O_RDWR | os.O_NOCTTY)
    if holder == "prompt":
        fcntl.flock(held, fcntl.LOCK_EX)
        os.write(terminal_side, b"New password for 'other.tlv': ")
    else:
        fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, DrawingLock._OFFSET)
        os.write(terminal_side, b"\rencrypt   12.0 MiB  1.0 GiB/s [###   ]  12%")
    return held


@pytest.mark.parametrize(
    ("args", "holder"),
    [
        (["decrypt", "missing.tlv", "out", "--password-file", "pw.txt"], "prompt"),
        pytest.param(
            ["decrypt", "missing.tlv", "out", "--password-file", "pw.txt"], "progress",
            marks=pytest.mark.skipif(not sys.platform.startswith("linux"),
                                     reason="progress lines are shared on Linux only")),
        (["decrypt", "text.tlv", "-", "--password-file", "pw.txt"], None),
    ],
    ids=["while-another-asks", "while-another-draws", "after-shown-text"],
)
def test_every_message_starts_on_a_line_of_its_own(files, args, holder):  # noqa: F811
    """Another command holds the terminal for its prompt or its progress line, which the message
    must not join; or the decrypted text shown so far ends without a line break."""
    (files / "text.tlv").write_bytes(talvik.encrypt_bytes(b"A" * 300_000 + b"\0", PASSWORD, cost=0))
    controller, terminal_side = open_terminal()
    held = -1
    try:
        if holder is not None:
            held = hold_terminal(terminal_side, holder)
        process = subprocess.Popen(command(*args), cwd=files, stdin=subprocess.DEVNULL,
                                   stdout=terminal_side, stderr=terminal_side)
        if holder is not None:  # one short line: it fits the terminal's buffer
            process.wait(timeout=TIMEOUT)
            os.close(held)
        # Only now: closing any descriptor of the terminal lets go of this process's record locks.
        os.close(terminal_side)
        shown = Terminal(controller).read_to_end()
        process.wait(timeout=TIMEOUT)
    finally:
        with contextlib.suppress(OSError):
            os.close(held)  # if still open
        os.close(controller)
    assert process.returncode in (2, 5), shown
    before, message = shown.split("talvik: error: ", 1)
    assert before.endswith("\n") and before.strip(), shown

"""The talvik command under a shell's job control, on a pseudo-terminal: stopped at a prompt,
sent to the background, brought back with `fg`."""

import re
import shutil

import pytest

import talvik
from test_cli_process import NEW_PASSWORD, PROMPT, Shell, files  # noqa: F401 (a fixture)

pytestmark = pytest.mark.needs_pty


@pytest.fixture(params=[False, True], ids=["plain-input", "line-editor"])
def job_shell(files, request):  # noqa: F811 (the fixture imported above)
    if shutil.which("bash") is None:
        pytest.skip("needs bash on PATH")
    shell = Shell(files, editing=request.param)
    yield shell
    shell.close()


def answer(shell: Shell, prompt: str, password: str) -> None:
    shell.terminal.expect(re.escape(prompt))
    shell.terminal.write(password + "\r")  # Enter, as a terminal sends it


def answer_both(shell: Shell, then: str) -> None:
    """Give the new password twice, then wait for `then`."""
    answer(shell, "New password: ", NEW_PASSWORD)
    answer(shell, "Repeat new password: ", NEW_PASSWORD)
    shell.terminal.expect(then)


def test_a_command_stopped_at_its_prompt_lets_the_next_one_ask(files, job_shell):  # noqa: F811
    job_shell.run("talvik hash --cost 2 > first.hash")
    job_shell.terminal.expect("New password: ")
    job_shell.terminal.write("\x1a")  # Ctrl-Z
    job_shell.terminal.expect("Stopped")
    job_shell.terminal.expect(PROMPT)
    # The stopped command holds no lock: this one asks at once, and completes.
    job_shell.run("talvik hash --cost 2 > second.hash; echo second $?")
    answer_both(job_shell, "second 0")
    # Brought back, it takes the settings current then, so that Enter ends the line.
    job_shell.run("fg; echo first $?")
    answer_both(job_shell, "first 0")
    assert job_shell.echo_is_on()
    assert NEW_PASSWORD not in job_shell.close()
    for name in ("first.hash", "second.hash"):
        stored = (files / name).read_text().strip()
        assert talvik.verify_password(NEW_PASSWORD, stored, cost=2)


def test_a_background_command_that_must_ask_stops_without_the_lock(files, job_shell):  # noqa: F811
    job_shell.run("talvik hash --cost 2 > background.hash &")
    job_shell.run("until [ -n \"$(jobs -s)\" ]; do sleep 0.01; done; echo stopped")
    job_shell.terminal.expect("\nstopped")
    job_shell.run("talvik hash --cost 2 > foreground.hash; echo foreground $?")
    answer_both(job_shell, "foreground 0")
    job_shell.run("fg; echo background $?")
    answer_both(job_shell, "background 0")
    assert job_shell.echo_is_on()
    job_shell.close()
    for name in ("background.hash", "foreground.hash"):
        stored = (files / name).read_text().strip()
        assert talvik.verify_password(NEW_PASSWORD, stored, cost=2)

"""Names that reach one of the process's own descriptors, in any spelling and through any link,
are written through that descriptor: an appended log keeps its lines. Each name is tried through
the package and through the command line, started by a shell that opened the log.

The shell runs the program with `exec`, so that `$$` is the program's own process ID (and the ID
of its main thread).
"""

import os
import pathlib
import sys

import pytest

import talvik
from test_cli import PASSWORD
from test_cli_streams import shell

OLD = b"old\n"
PLAIN = os.urandom(300_000)
PACKAGE = (f"exec {sys.executable} -c 'import sys, talvik; "
           f"talvik.decrypt_file(\"sealed.tlv\", sys.argv[1], \"{PASSWORD}\")'")
COMMAND = "exec talvik decrypt sealed.tlv {name} --password-file pw.txt"
PROGRAMS = {"package": PACKAGE + " {name}", "command": COMMAND}

# (name, the descriptor the shell points at app.log); {root} is the path from the working
# directory up to /, as `..` parts.
NAMES = {
    "dev-fd": ("/dev/fd/3", 3),
    "leading-double-slash": ("//dev/fd/3", 3),
    "inner-double-slash": ("/dev//fd/3", 3),
    "inner-dot": ("/dev/./fd/3", 3),
    "relative": ("{root}/dev/fd/3", 3),
    "proc-self": ("/proc/self/fd/3", 3),
    "proc-own-pid": ("/proc/$$/fd/3", 3),
    "proc-thread-self": ("/proc/thread-self/fd/3", 3),
    "proc-own-task": ("/proc/self/task/$$/fd/3", 3),
    "link-to-directory": ("fd-directory/3", 3),
    "chain-of-links": ("first-link", 3),
    "dev-stdout-double-slash": ("//dev/stdout", 1),
    "link-to-dev-stdout": ("stdout-link", 1),
}


@pytest.fixture
def directory(tmp_path: pathlib.Path) -> pathlib.Path:
    """pw.txt, sealed.tlv (of PLAIN), an app.log holding OLD, and links into the descriptor
    directories."""
    (tmp_path / "pw.txt").write_text(PASSWORD + "\n")
    (tmp_path / "plain").write_bytes(PLAIN)
    talvik.encrypt_file(str(tmp_path / "plain"), str(tmp_path / "sealed.tlv"), PASSWORD, cost=1)
    (tmp_path / "app.log").write_bytes(OLD)
    (tmp_path / "fd-directory").symlink_to("/dev/fd")
    (tmp_path / "first-link").symlink_to("second-link")
    (tmp_path / "second-link").symlink_to("/proc/self/fd/3")
    (tmp_path / "stdout-link").symlink_to("/dev/stdout")
    return tmp_path


@pytest.mark.needs_proc
@pytest.mark.parametrize("program", PROGRAMS.keys())
@pytest.mark.parametrize(("name", "descriptor"), NAMES.values(), ids=NAMES.keys())
def test_name_of_an_appended_descriptor_appends(directory, program, name, descriptor):
    root = os.path.relpath("/", directory)
    script = PROGRAMS[program].format(name=name.format(root=root))
    redirection = ">> app.log" if descriptor == 1 else "3>> app.log"
    result = shell(f"{script} {redirection}", directory)
    assert (result.returncode, result.stderr) == (0, b"")
    assert (directory / "app.log").read_bytes() == OLD + PLAIN
    assert sorted(os.listdir(directory)) == sorted(
        ["pw.txt", "plain", "sealed.tlv", "app.log", "fd-directory", "first-link", "second-link",
         "stdout-link"])


@pytest.mark.needs_proc
@pytest.mark.parametrize("program", PROGRAMS.keys())
def test_descriptor_directory_of_another_process_is_a_path(directory, program):
    """/proc/PID/fd/3 of another process names the file that process holds: it is replaced as a
    file by that name would be, and the program's own descriptor 3 is left alone."""
    (directory / "theirs.log").write_bytes(OLD)
    script = PROGRAMS[program].format(name="/proc/$holder/fd/3")
    if program == "command":
        script += " --force"  # the command replaces an existing file only when told to
    result = shell(
        f"sleep 60 3>> theirs.log & holder=$!; ({script} 3>> app.log); status=$?; "
        f"kill $holder; exit $status", directory)
    assert (result.returncode, result.stderr) == (0, b"")
    assert (directory / "theirs.log").read_bytes() == PLAIN
    assert (directory / "app.log").read_bytes() == OLD


@pytest.mark.needs_proc
def test_name_of_a_closed_descriptor_is_refused(directory):
    """A name that reaches a descriptor the process does not hold fails as that descriptor would,
    and creates nothing."""
    script = PROGRAMS["package"].format(name="/proc/self/fd/7")
    result = shell(f"{script} 7>&-", directory)
    assert result.returncode == 1
    assert b"Bad file descriptor" in result.stderr
    assert not (directory / "7").exists()


def test_same_spellings_outside_the_descriptor_directory_are_paths(tmp_path, monkeypatch):
    """A directory named fd, and a file named like a descriptor, are just files."""
    (tmp_path / "dev" / "fd").mkdir(parents=True)
    (tmp_path / "dev" / "fd" / "1").write_bytes(OLD)
    monkeypatch.chdir(tmp_path)
    talvik.encrypt_file(__file__, "dev/fd/1", PASSWORD, cost=0)
    talvik.decrypt_file("dev/fd/1", "dev/fd/2", PASSWORD)
    assert (tmp_path / "dev" / "fd" / "2").read_bytes() == pathlib.Path(__file__).read_bytes()

import functools
import importlib.util
import json
import os
import pathlib
import shutil
import signal
import sys
import tempfile

import pytest

DATA = pathlib.Path(__file__).parent / "data"


@pytest.fixture(scope="session")
def known_answers() -> dict:
    return json.loads((DATA / "known_answers.json").read_text())


# How the binding library spells an int parameter in a signature line: pybind11 2 as `int`,
# pybind11 3 by the protocols it converts from. Everything else in the line is the same.
INT_PARAMETER_SPELLINGS = ("int", "typing.SupportsInt | typing.SupportsIndex")


@pytest.fixture(scope="session")
def signature_spellings():
    """signature_spellings(line) -> the lines either binding library renders for `line`, which
    spells its int parameters `int`."""
    return lambda line: {line.replace(": int", f": {spelling}") for spelling in INT_PARAMETER_SPELLINGS}


# What a test needs of the system it runs on. Each marker skips the test, saying what is missing,
# where the system lacks it: the suite runs whole on Linux, and on Windows and macOS the tests that
# depend on a Linux or POSIX facility skip rather than fail. Mark the case that needs it
# (`pytest.param(..., marks=...)`), not the whole file.


def _is_posix() -> bool:
    return os.name == "posix"


def _has_dev_full() -> bool:
    return os.path.exists("/dev/full")


def _has_fifo() -> bool:
    return hasattr(os, "mkfifo")


def _has_proc() -> bool:
    return os.path.exists("/proc/self/fd")


def _is_root() -> bool:
    return hasattr(os, "geteuid") and os.geteuid() == 0


def _has_pty() -> bool:
    return _is_posix() and all(
        importlib.util.find_spec(name) is not None for name in ("pty", "termios", "fcntl")
    )


@functools.cache
def _has_symlink() -> bool:
    """Windows makes symbolic links only with a privilege or in developer mode; wine reports
    success and makes nothing, so the link is looked for."""
    with tempfile.TemporaryDirectory() as directory:
        link = os.path.join(directory, "link")
        try:
            os.symlink("target", link)
        except (OSError, NotImplementedError):
            return False
        return os.path.islink(link)


def _has_signal(name: str) -> bool:
    # Windows has SIGINT and SIGTERM by name, but cannot deliver them to another process:
    # os.kill ends it outright.
    return _is_posix() and hasattr(signal, name)


def _has_command(name: str) -> bool:
    return shutil.which(name) is not None


def _has_module(name: str) -> bool:
    return importlib.util.find_spec(name) is not None


# marker: (does the system have it, given the marker's arguments; why a test skips without it)
CAPABILITIES = {
    "needs_posix": (
        lambda *what: _is_posix(),
        lambda *what: f"needs {', '.join(what) or 'POSIX file modes and processes'}: not POSIX"),
    "needs_dev_full": (_has_dev_full, lambda: "no /dev/full on this system"),
    "needs_fifo": (_has_fifo, lambda: "no named pipes (os.mkfifo) on this system"),
    "needs_proc": (_has_proc, lambda: "no /proc file system on this system"),
    "needs_root": (_is_root, lambda: "needs to run as root"),
    "needs_pty": (_has_pty, lambda: "no pseudo-terminals on this system"),
    "needs_symlink": (_has_symlink, lambda: "cannot make symbolic links here (no privilege)"),
    "needs_signal": (
        lambda *names: all(map(_has_signal, names)),
        lambda *names: f"cannot send {', '.join(names)} to a process on this system"),
    "needs_command": (
        lambda *names: all(map(_has_command, names)),
        lambda *names: f"needs {', '.join(names)} on PATH"),
    "needs_module": (
        lambda *names: all(map(_has_module, names)),
        lambda *names: f"needs the Python modules {', '.join(names)}, not installed here"),
}


def missing_capability(item: pytest.Item) -> str | None:
    """Why `item` cannot run on this system, or None if it has all its marks ask for."""
    for name, (available, why) in CAPABILITIES.items():
        for mark in item.iter_markers(name):
            if not available(*mark.args):
                return why(*mark.args)
    return None


def pytest_runtest_setup(item: pytest.Item) -> None:
    if reason := missing_capability(item):
        pytest.skip(reason)



def pytest_configure(config):
    # A shell that starts the suite in the background (`./scripts/test.sh &`) starts it ignoring
    # SIGINT and SIGQUIT, and the commands the tests start would inherit that and, rightly, keep
    # it. The tests that send those signals want the commands to start as from a terminal.
    for name in ("SIGINT", "SIGQUIT"):
        number = getattr(signal, name, None)
        if number is not None and signal.getsignal(number) is signal.SIG_IGN:
            signal.signal(number, signal.SIG_DFL)

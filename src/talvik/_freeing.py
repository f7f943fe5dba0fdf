"""Letting go of a discarded pending file without waiting for the kernel to free it.

The last close of a file that has no name frees its blocks and drops its pages from the cache,
in the process that closes it: for gigabytes, most of a second, which an interrupted command
would spend before it exits. A large one is therefore handed to a short-lived process of its own
(`cat`, reading a pipe that is closed at once), whose exit frees it while this one goes on.
That `cat` is the system's own, found on the system's default path, never on the caller's PATH:
what it is handed may be a plaintext.
"""

from __future__ import annotations

import os
import sys

from talvik import _windows
from talvik._system import close_quietly

# Below this size the freeing takes less than a few milliseconds: close it here.
FREE_ELSEWHERE_BYTES = 32 * 1024 * 1024
_HOLDER = ("cat",)


def _system_program(name: str) -> str | None:
    """`name` on the system's default path (not the environment's PATH), or None."""
    import shutil

    if sys.platform == "win32":
        return None  # no such programs, and no default path to find them on
    try:
        default_path = os.confstr("CS_PATH")
    except (AttributeError, ValueError, OSError):
        default_path = None
    return shutil.which(name, path=default_path or "/usr/bin:/bin")


def let_go(fd: int) -> None:
    """Close `fd`, a discarded file that has no name any more; never raises."""
    try:
        large = os.fstat(fd).st_size >= FREE_ELSEWHERE_BYTES
    except OSError:
        large = False
    if not (large and not _windows.ACTIVE and _free_elsewhere(fd)):
        close_quietly(fd)


def _free_elsewhere(fd: int) -> bool:
    """Close `fd` here while a child process holds it, and let the child's exit be the last
    close; False if no child could be started (the caller closes it then)."""
    import subprocess  # here: only a large discard needs it, and it is slow to import
    import threading

    program = _system_program(_HOLDER[0])
    if program is None:
        return False
    try:
        holder = subprocess.Popen(
            (program, *_HOLDER[1:]), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, pass_fds=(fd,), start_new_session=True)
    except Exception:  # noqa: BLE001  no program, no process, or an interpreter that may not
        return False
    close_quietly(fd)  # before the holder can end: it waits for the end of its input
    assert holder.stdin is not None
    holder.stdin.close()
    try:
        threading.Thread(target=holder.wait, daemon=True).start()  # reaped whenever it ends
    except RuntimeError:
        pass  # an interpreter without threads: the holder stays a zombie until this one ends
    return True

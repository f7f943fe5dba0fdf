"""What only Windows needs from the package, each behind a small function with its own seam.

Nothing here runs on other systems except the pure parts (path prefixes, the interrupt signals),
which the tests drive directly; the calls into the system are single functions that a test can
replace.
"""

from __future__ import annotations

import errno
import os
import stat
import sys
import time
from collections.abc import Callable

TYPE_CHECKING = False  # typing.TYPE_CHECKING, without the cost of importing typing
if TYPE_CHECKING:
    import signal

# A protected DACL (nothing inherited) granting everything to the file's owner and nothing to
# any other user: what 0600 means on POSIX. The system and the administrators keep access, as in
# the DACL that CPython 3.13 gives a directory made with mode 0o700: they may take any file
# anyway, and backups and scanners run as them. (An ACL naming the owner alone also reads as mode
# 000 under wine, which then refuses to remove the file.)
OWNER_ONLY_SDDL = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)"
_SDDL_REVISION_1 = 1
_DACL_SECURITY_INFORMATION = 0x00000004
_PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000
_EXTENDED_PREFIX = "\\\\?\\"
_EXTENDED_UNC_PREFIX = "\\\\?\\UNC\\"
# Beyond this many characters the classic Win32 calls refuse a path without the prefix.
_MAX_PATH = 259
REPLACE_PATIENCE_SECONDS = 0.5
_REPLACE_RETRY_SECONDS = 0.01
_PIPE_POLL_SECONDS = 0.005

# Whether the package runs on Windows. The units read it when they act, never at import, so that
# a test can take the Windows route on another system by setting it. Before a POSIX-only call
# they test `sys.platform == "win32" or ACTIVE`: the first half is what tells a type checker for
# Windows to pass over that call.
ACTIVE = os.name == "nt"


def interrupt_signals() -> tuple[signal.Signals, ...]:
    """Ctrl+Break is how a console stops a program on Windows; it counts as an interrupt like
    Ctrl+C."""
    import signal  # here: only the command handles signals, and the module is slow to import

    return (signal.SIGINT,) + (
        (signal.Signals(getattr(signal, "SIGBREAK")),) if hasattr(signal, "SIGBREAK") else ()
    )


def extended_path(path: str) -> str:
    """`path` in the form that lifts the 260-character limit: absolute, with the \\\\?\\ prefix.

    Short paths, relative ones the caller did not make absolute, and paths already prefixed are
    returned as they are.
    """
    import ntpath  # here: os.path already on Windows, and used elsewhere only by tests

    if len(path) <= _MAX_PATH or path.startswith(_EXTENDED_PREFIX) or not ntpath.isabs(path):
        return path
    full = ntpath.normpath(path)
    if full.startswith("\\\\"):
        return _EXTENDED_UNC_PREFIX + full[2:]
    return _EXTENDED_PREFIX + full


def restrict_to_owner(path: str) -> None:
    """Make `path` readable and writable by its owner only, replacing its inherited ACL."""
    _set_security(path, OWNER_ONLY_SDDL)


def _set_security(path: str, sddl: str) -> None:
    """Apply the DACL of `sddl` to `path`, protected from inheritance (Windows only)."""
    if sys.platform != "win32":
        raise OSError(errno.ENOSYS, "Windows only")
    import ctypes  # noqa: PLC0415  only here: the rest of the module runs anywhere

    advapi32 = ctypes.WinDLL("advapi32", use_last_error=True)
    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    descriptor = ctypes.c_void_p()
    if not advapi32.ConvertStringSecurityDescriptorToSecurityDescriptorW(
        sddl, _SDDL_REVISION_1, ctypes.byref(descriptor), None
    ):
        raise ctypes.WinError(ctypes.get_last_error())
    try:
        information = _DACL_SECURITY_INFORMATION | _PROTECTED_DACL_SECURITY_INFORMATION
        if not advapi32.SetFileSecurityW(path, information, descriptor):
            raise ctypes.WinError(ctypes.get_last_error())
    finally:
        kernel32.LocalFree(descriptor)


def wait_for_pipe(fd: int) -> bool:
    """Wait until pipe `fd` has bytes to read (True) or its writer is gone (False): what poll()
    tells elsewhere, which Windows has for sockets alone."""
    if sys.platform != "win32":
        raise OSError(errno.ENOSYS, "Windows only")
    import ctypes
    import msvcrt
    from ctypes import wintypes

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    handle = wintypes.HANDLE(msvcrt.get_osfhandle(fd))
    waiting = wintypes.DWORD()
    while kernel32.PeekNamedPipe(handle, None, 0, None, ctypes.byref(waiting), None):
        if waiting.value:
            return True
        time.sleep(_PIPE_POLL_SECONDS)
    return False  # broken: the writer closed its end


def is_read_only(path: str) -> bool:
    """Whether `path` has the read-only attribute (no write bit, as Python reports it); False
    when there is no such file."""
    try:
        return not os.stat(path).st_mode & stat.S_IWRITE
    except FileNotFoundError:
        return False


def set_read_only(path: str, read_only: bool) -> None:
    """Set or clear the read-only attribute: all that os.chmod changes on Windows."""
    mode = os.stat(path).st_mode
    os.chmod(path, mode & ~stat.S_IWRITE if read_only else mode | stat.S_IWRITE)


def replace_read_only(source: str, target: str, replace: Callable[[str, str], None]) -> None:
    """Run `replace(source, target)` over a target that may be read-only, which Windows refuses.

    The attribute is cleared for the replace and set again on the new file; when the replace
    fails, the old file gets it back.
    """
    read_only = is_read_only(target)
    if read_only:
        set_read_only(target, False)
    try:
        _replace_patiently(source, target, replace)
    except BaseException:
        if read_only:
            _restore_quietly(target)
        raise
    if read_only:
        _restore_quietly(target)


def _replace_patiently(source: str, target: str, replace: Callable[[str, str], None]) -> None:
    """A target that another process holds open for a moment without delete sharing (a scanner,
    an indexer; under wine, even a stat) makes a replace fail with access denied: it is tried
    again for a short while before the failure counts."""
    deadline = time.monotonic() + REPLACE_PATIENCE_SECONDS
    while True:
        try:
            replace(source, target)
            return
        except PermissionError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(_REPLACE_RETRY_SECONDS)


def _restore_quietly(path: str) -> None:
    try:
        set_read_only(path, True)
    except OSError:
        pass  # the content is in place; a lost attribute is no reason to fail


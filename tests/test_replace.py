"""Replacing a file by name: what the new file keeps of the old one, taken from the file that was
checked when the output was opened and never from its name again, and what it keeps of whatever
else the name holds by the commit (nothing); any number of writers of one name at once; and how a
pending file is taken back."""

import errno
import os
import pathlib
import stat
import subprocess
import sys
import threading
import time

import pytest

import talvik
from talvik import _freeing, _pending, _permissions
from talvik._destination import TEMPORARY_MARK, open_destination
from test_destination import IS_ROOT, OTHER_USER, leftovers, route, write_through  # noqa: F401

PASSWORD = "pw"
PLAIN = b"the plaintext\n" * 1000


def _nothing(path: pathlib.Path) -> None:
    pass


def _own_file(path: pathlib.Path) -> None:
    path.write_bytes(b"old")
    path.chmod(0o640)


def _to_link(path: pathlib.Path) -> None:
    """What an attacker does: the name becomes a link to a file of theirs, mode 0777."""
    path.unlink(missing_ok=True)
    path.symlink_to(path.parent / "linked")


def _to_other_users_file(path: pathlib.Path) -> None:
    path.unlink(missing_ok=True)
    path.write_bytes(b"theirs")
    os.chown(path, OTHER_USER, OTHER_USER)
    path.chmod(0o666)


SWAPS = [
    pytest.param(_nothing, _to_link, id="new-then-link"),
    pytest.param(_own_file, _to_link, id="replace-then-link"),
    pytest.param(_nothing, _to_other_users_file, id="new-then-other-users-file",
                 marks=pytest.mark.skipif(not IS_ROOT, reason="needs root to give files away")),
    pytest.param(_own_file, _to_other_users_file, id="replace-then-other-users-file",
                 marks=pytest.mark.skipif(not IS_ROOT, reason="needs root to give files away")),
]


@pytest.fixture
def linked(tmp_path: pathlib.Path) -> pathlib.Path:
    target = tmp_path / "linked"
    target.write_bytes(b"the link's target")
    target.chmod(0o777)
    return target


@pytest.mark.needs_symlink
@pytest.mark.needs_posix("file modes and owners")
@pytest.mark.parametrize(("start", "swap"), SWAPS)
def test_name_swapped_during_a_decryption_gets_a_private_new_file(tmp_path, route, linked, start,
                                                                   swap):
    (tmp_path / "plain").write_bytes(PLAIN)
    talvik.encrypt_file(str(tmp_path / "plain"), str(tmp_path / "sealed"), PASSWORD, cost=0)
    out = tmp_path / "out"
    start(out)

    def swap_before_the_commit(done, total):
        if done == total:  # the last report comes after the payload, before the commit
            swap(out)

    talvik.decrypt_file(str(tmp_path / "sealed"), str(out), PASSWORD,
                        progress=swap_before_the_commit)
    info = out.lstat()
    assert stat.S_ISREG(info.st_mode)  # a link in its place is replaced, as mv replaces it
    assert (stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid) == (
        0o600, os.geteuid(), os.getegid())
    assert out.read_bytes() == PLAIN
    assert linked.read_bytes() == b"the link's target"
    assert leftovers(tmp_path) == []


@pytest.mark.needs_posix("file modes")
def test_replaced_file_keeps_the_mode_it_had_when_checked(tmp_path, route):
    target = tmp_path / "out"
    _own_file(target)
    with open_destination(target) as destination:
        target.chmod(0o777)  # the same file, changed meanwhile: not read again
        os.write(destination.fd, b"new")
        destination.commit()
    assert stat.S_IMODE(target.stat().st_mode) == 0o640


# --- Extended attributes -------------------------------------------------------------------------

def _posix_acl(*entries: tuple[int, int, int]) -> bytes:
    """A system.posix_acl_access value: version 2, then (tag, permissions, id) entries."""
    undefined = 0xFFFFFFFF
    return (2).to_bytes(4, "little") + b"".join(
        tag.to_bytes(2, "little") + perm.to_bytes(2, "little")
        + (undefined if ident is None else ident).to_bytes(4, "little")
        for tag, perm, ident in entries)


# Owner rw, named user 1234 rw, owning group nothing, mask rw, others nothing.
ACL = _posix_acl((0x01, 6, None), (0x02, 6, 1234), (0x04, 0, None), (0x10, 6, None),
                 (0x20, 0, None))


@pytest.fixture
def tagged(tmp_path: pathlib.Path) -> pathlib.Path:
    """A file with a user.tag attribute, where the file system keeps such attributes."""
    target = tmp_path / "out"
    target.write_bytes(b"old")
    if not hasattr(os, "setxattr"):
        pytest.skip("no extended attributes through this interpreter")
    try:
        os.setxattr(target, "user.tag", b"kept")
    except OSError as exc:
        pytest.skip(f"no user attributes on this file system: {exc.strerror}")
    return target


def test_replace_keeps_extended_attributes(tagged, route):
    os.setxattr(tagged, "system.posix_acl_access", ACL)
    before = stat.S_IMODE(tagged.stat().st_mode)
    write_through(tagged, b"new")
    assert tagged.read_bytes() == b"new"
    assert os.getxattr(tagged, "user.tag") == b"kept"
    assert os.getxattr(tagged, "system.posix_acl_access") == ACL
    assert stat.S_IMODE(tagged.stat().st_mode) == before


@pytest.mark.parametrize("program", ["package", "command"])
def test_encrypting_over_a_file_keeps_its_user_attribute(tagged, program):
    plain = tagged.parent / "plain"
    plain.write_bytes(PLAIN)
    if program == "package":
        talvik.encrypt_file(str(plain), str(tagged), PASSWORD, cost=0)
    else:
        (tagged.parent / "pw").write_text(PASSWORD + "\n")
        result = subprocess.run(
            [sys.executable, "-m", "talvik", "encrypt", str(plain), str(tagged), "--cost", "0",
             "--password-file", str(tagged.parent / "pw"), "--force"],
            capture_output=True, timeout=60)
        assert (result.returncode, result.stderr) == (0, b"")
    assert talvik.decrypt_bytes(tagged.read_bytes(), PASSWORD) == PLAIN
    assert os.getxattr(tagged, "user.tag") == b"kept"


def _failing_setxattr(refused: str):
    real = os.setxattr

    def setxattr(target, attribute, value, *args, **kwargs):
        if attribute == refused:
            raise OSError(errno.EPERM, os.strerror(errno.EPERM))
        return real(target, attribute, value, *args, **kwargs)

    return setxattr


def test_attribute_that_cannot_be_copied_is_left_behind(tagged, route, monkeypatch):
    os.setxattr(tagged, "user.other", b"copied")
    monkeypatch.setattr(os, "setxattr", _failing_setxattr("user.tag"))
    write_through(tagged, b"new")
    monkeypatch.undo()
    assert tagged.read_bytes() == b"new"
    assert os.listxattr(tagged) == ["user.other"]


@pytest.mark.parametrize("attribute", ["security.selinux", "system.posix_acl_access"])
def test_access_attribute_that_cannot_be_kept_fails_the_commit(tagged, route, monkeypatch,
                                                               attribute):
    try:
        os.setxattr(tagged, attribute, ACL if attribute.startswith("system.") else b"label\0")
    except OSError as exc:
        pytest.skip(f"cannot set {attribute} here: {exc.strerror}")
    monkeypatch.setattr(os, "setxattr", _failing_setxattr(attribute))
    with open_destination(str(tagged)) as destination:
        os.write(destination.fd, b"new")
        with pytest.raises(_permissions.AttributeNotKept) as raised:
            destination.commit()
    monkeypatch.undo()
    assert (raised.value.errno, raised.value.filename) == (errno.EPERM, str(tagged))
    assert attribute in raised.value.strerror
    assert tagged.read_bytes() == b"old"
    assert leftovers(tagged.parent) == []


# --- Many writers of one name ---------------------------------------------------------------------

WRITERS = 24


@pytest.fixture
def named_temporaries(monkeypatch):
    """Pending files named as on systems without unnamed files (O_TMPFILE)."""
    monkeypatch.setattr(_pending, "_TMPFILE", 0)


@pytest.fixture
def gone_writers_temporary(tmp_path: pathlib.Path) -> pathlib.Path:
    """A temporary of a writer that is gone, in one of the names the writers take."""
    left = tmp_path / f".out{TEMPORARY_MARK}2"
    left.write_bytes(b"left behind")
    return left


@pytest.mark.needs_posix("replacing a file that another writer may still hold open")
@pytest.mark.parametrize("start", [_nothing, _own_file], ids=["new", "replace"])
def test_many_writers_of_one_name_all_succeed(tmp_path, route, gone_writers_temporary, start):
    """Every writer holds its pending file at once (they meet before committing); each one
    commits, and the last to do so leaves its whole container."""
    out = tmp_path / "out"
    start(out)
    plains = [os.urandom(5000) + bytes([number]) for number in range(WRITERS)]
    for number, plain in enumerate(plains):
        (tmp_path / f"plain{number}").write_bytes(plain)
    meeting = threading.Barrier(WRITERS, timeout=60)
    failures = []

    def write(number: int) -> None:
        def meet_before_the_commit(done, total):
            if done == total:
                meeting.wait()

        try:
            talvik.encrypt_file(str(tmp_path / f"plain{number}"), str(out), PASSWORD, cost=0,
                                progress=meet_before_the_commit)
        except BaseException as exc:  # noqa: BLE001  reported below
            failures.append(exc)
            meeting.abort()

    writers = [threading.Thread(target=write, args=(number,)) for number in range(WRITERS)]
    for writer in writers:
        writer.start()
    for writer in writers:
        writer.join()
    assert failures == []
    assert talvik.decrypt_bytes(out.read_bytes(), PASSWORD) in plains
    assert leftovers(tmp_path) == []


@pytest.mark.needs_fifo
@pytest.mark.needs_posix("replacing a file that another writer may still hold open")
def test_many_commands_writing_one_name_all_succeed(tmp_path):
    """Twelve commands hold their pending files at once (each waits on a named pipe for its
    input) and all succeed; the output is one whole container."""
    count = 12
    (tmp_path / "pw").write_text(PASSWORD + "\n")
    without_unnamed_files = (
        "import sys; from talvik import _pending; _pending._TMPFILE = 0; "
        "from talvik._cli.main import main; sys.exit(main())")
    commands = []
    for number in range(count):
        os.mkfifo(tmp_path / f"in{number}")
        commands.append(subprocess.Popen(
            [sys.executable, "-c", without_unnamed_files, "encrypt", str(tmp_path / f"in{number}"),
             str(tmp_path / "out"), "--cost", "0", "--password-file", str(tmp_path / "pw"),
             "--force"], stderr=subprocess.PIPE))
    try:
        while len(leftovers(tmp_path)) < count:  # each opens its output before reading its input
            assert all(command.poll() is None for command in commands)
            time.sleep(0.01)
        for number in range(count):
            (tmp_path / f"in{number}").write_bytes(bytes([number]) * 10000)
        outcomes = [(command.wait(timeout=60), command.stderr.read()) for command in commands]
    finally:
        for command in commands:
            if command.poll() is None:
                command.kill()
            command.stderr.close()
    assert outcomes == [(0, b"")] * count
    assert talvik.decrypt_bytes((tmp_path / "out").read_bytes(), PASSWORD) in [
        bytes([number]) * 10000 for number in range(count)]
    assert leftovers(tmp_path) == []


def test_conflict_over_a_temporary_name_names_it(tmp_path, named_temporaries, monkeypatch):
    """A file system that says every new name exists: the error names a temporary, never the
    destination, which is not what exists."""
    real_open = os.open

    def always_exists(path, flags, *args, **kwargs):
        if flags & os.O_EXCL:
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST))
        return real_open(path, flags, *args, **kwargs)

    monkeypatch.setattr(os, "open", always_exists)
    with pytest.raises(FileExistsError) as raised:
        open_destination(str(tmp_path / "out"))
    monkeypatch.undo()
    assert raised.value.errno == errno.EEXIST
    assert os.path.dirname(raised.value.filename) == str(tmp_path)
    assert os.path.basename(raised.value.filename).startswith(f".out{TEMPORARY_MARK}")
    assert os.listdir(tmp_path) == []


# --- Taking back a large pending file -------------------------------------------------------------

@pytest.mark.parametrize(
    ("threshold", "holder", "handed"),
    [(1, _freeing._HOLDER, True), (1 << 30, _freeing._HOLDER, False),
     (1, ("/nonexistent/holder",), False)],
    ids=["large", "small", "no-holder"],
)
@pytest.mark.needs_posix("a process to hand a descriptor to")
def test_discarded_pending_file_is_freed_by_another_process_when_large(
        tmp_path, route, monkeypatch, threshold, holder, handed):
    """The kernel frees a large discarded file at its last close: that close is left to a child
    process, so that an interrupted call returns at once. Nothing is left either way, and the
    descriptor is closed here."""
    monkeypatch.setattr(_freeing, "FREE_ELSEWHERE_BYTES", threshold)
    monkeypatch.setattr(_freeing, "_HOLDER", holder)
    started = []
    real_popen = subprocess.Popen

    def recording_popen(*args, **kwargs):
        child = real_popen(*args, **kwargs)
        started.append((child, kwargs.get("pass_fds")))
        return child

    monkeypatch.setattr(subprocess, "Popen", recording_popen)
    with open_destination(str(tmp_path / "out")) as destination:
        os.write(destination.fd, b"partial output")
        fd = destination.fd
    with pytest.raises(OSError) as raised:
        os.fstat(fd)
    assert raised.value.errno == errno.EBADF
    assert [passed for _, passed in started] == ([(fd,)] if handed else [])
    for child, _ in started:
        assert child.wait(timeout=60) == 0
    assert os.listdir(tmp_path) == []


@pytest.mark.needs_posix("a process to hand a descriptor to")
def test_discarded_pending_file_is_never_handed_to_a_program_found_on_path(
        tmp_path, monkeypatch):
    """What is discarded may be a plaintext: the child that frees it is the system's own program,
    whatever PATH says."""
    planted = tmp_path / "bin"
    planted.mkdir()
    marker = tmp_path / "planted-ran"
    (planted / "cat").write_text(f"#!/bin/sh\ntouch {marker}\n")
    (planted / "cat").chmod(0o755)
    monkeypatch.setenv("PATH", str(planted))
    monkeypatch.setattr(_freeing, "FREE_ELSEWHERE_BYTES", 1)
    started = []
    real_popen = subprocess.Popen

    def recording_popen(command, *args, **kwargs):
        child = real_popen(command, *args, **kwargs)
        started.append((command, child))
        return child

    monkeypatch.setattr(subprocess, "Popen", recording_popen)
    out = tmp_path / "out"
    with open_destination(str(out)) as destination:
        os.write(destination.fd, b"discarded plaintext")
    assert len(started) == 1
    command, child = started[0]
    assert child.wait(timeout=60) == 0
    assert not command[0].startswith(str(planted)) and os.path.isabs(command[0])
    assert not marker.exists()
    assert not out.exists()

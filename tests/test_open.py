"""talvik.open(): every mode round-trips, random reads match the plaintext, a pending output
appears only at a clean close, and the standard library's stream users work on it."""

import csv
import io
import os
import random
import shutil
import tarfile

import pytest

import talvik
from talvik import _pending

COST = 2
PW = "bluebird"
DATA = random.Random(7).randbytes(150_000)


def sealed(data: bytes = DATA) -> bytes:
    return talvik.encrypt_bytes(data, PW, COST)


class Unseekable(io.RawIOBase):
    """A pipe-like reader or writer: no position, short reads."""

    def __init__(self, data: bytes = b"") -> None:
        self.data, self.at, self.written = data, 0, bytearray()

    def readable(self) -> bool:
        return True

    def writable(self) -> bool:
        return True

    def readinto(self, buffer: memoryview) -> int:  # type: ignore[override]
        n = min(len(buffer), 3000, len(self.data) - self.at)
        buffer[:n] = self.data[self.at : self.at + n]
        self.at += n
        return n

    def write(self, data: bytes) -> int:  # type: ignore[override]
        self.written += bytes(data)[:5000]  # takes a part, as a raw stream may
        return min(len(data), 5000)


@pytest.mark.parametrize("threads", [1, 3, 0], ids=["threads-1", "threads-3", "threads-per-cpu"])
@pytest.mark.parametrize("mode", ["wb", "w", "xb", "x"])
def test_binary_writes_round_trip(tmp_path, mode, threads):
    path = tmp_path / "c.tlv"
    with talvik.open(path, mode, password=PW, cost=COST, threads=threads) as f:
        assert isinstance(f, talvik.ContainerFile) and isinstance(f, io.BufferedIOBase)
        for at in range(0, len(DATA), 7777):
            assert f.write(memoryview(DATA)[at : at + 7777]) == len(DATA[at : at + 7777])
        assert f.tell() == len(DATA)
        assert f.header.cost == COST and f.name == os.fspath(path)
    assert talvik.decrypt_bytes(path.read_bytes(), PW) == DATA
    with talvik.open(path, mode.replace("w", "r").replace("x", "r"), password=PW,
                     threads=threads) as f:
        assert f.read() == DATA


@pytest.mark.parametrize("mode", ["wt", "xt"])
@pytest.mark.parametrize("encoding", ["utf-8", "utf-16", "latin-1"])
def test_text_modes_round_trip(tmp_path, mode, encoding):
    lines = ["première ligne\n", "zweite Zeile\r\n", "" if encoding == "latin-1" else "三\n"] * 500
    path = tmp_path / "t.tlv"
    with talvik.open(path, mode, password=PW, cost=COST, encoding=encoding, newline="") as f:
        assert isinstance(f, io.TextIOWrapper)
        f.writelines(lines)
    with talvik.open(path, "rt", password=PW, encoding=encoding, newline="") as f:
        assert f.readlines() == [line for line in lines if line]
    with talvik.open(path, "at", password=PW, encoding=encoding, newline="") as f:
        f.write("appended\n")
    with talvik.open(path, "rt", password=PW, encoding=encoding, newline="") as f:
        assert f.read().endswith("appended\n")


@pytest.mark.parametrize("mode", ["ab", "a"])
@pytest.mark.parametrize("first", [0, 1, 1023, 1024, 5000], ids=str)
@pytest.mark.parametrize("more", [0, 1, 1024, 70000], ids=str)
def test_append_re_encrypts_the_last_block(tmp_path, first, more, mode):
    path = tmp_path / "a.tlv"
    path.write_bytes(sealed(DATA[:first]))
    header = talvik.read_container_header(path)
    with talvik.open(path, mode, password=PW) as f:
        assert f.tell() == first
        f.write(DATA[first : first + more])
    assert talvik.read_container_header(path) == header
    assert talvik.decrypt_bytes(path.read_bytes(), PW) == DATA[: first + more]


def test_append_to_a_missing_path_makes_a_container(tmp_path):
    with talvik.open(tmp_path / "new.tlv", "ab", password=PW, cost=COST) as f:
        f.write(b"fresh")
    assert talvik.decrypt_bytes((tmp_path / "new.tlv").read_bytes(), PW) == b"fresh"


@pytest.mark.parametrize("source", ["path", "bytesio"])
def test_random_reads_match_the_plaintext(tmp_path, source):
    path = tmp_path / "r.tlv"
    path.write_bytes(sealed())
    file = path if source == "path" else io.BytesIO(path.read_bytes())
    rng = random.Random(1)
    with talvik.open(file, password=PW) as f:
        assert f.seekable()
        for _ in range(200):
            at, n = rng.randrange(len(DATA) + 50), rng.randrange(4000)
            whence, offset = rng.choice([(0, at), (2, at - len(DATA))])
            assert f.seek(offset, whence) == at
            assert f.read(n) == DATA[at : at + n]
            assert f.tell() == min(at + n, max(at, len(DATA)))
        f.seek(10)
        assert f.peek(1)[:5] == DATA[10:15] and f.read1(5) == DATA[10:15]
        buffer = bytearray(3000)
        assert f.readinto(buffer) == 3000 and buffer == DATA[15:3015]


def test_binary_lines_and_iteration(tmp_path):
    lines = [b"line %d %s\n" % (n, b"x" * (n % 1500)) for n in range(3000)] + [b"no newline"]
    (tmp_path / "l.tlv").write_bytes(sealed(b"".join(lines)))
    with talvik.open(tmp_path / "l.tlv", password=PW) as f:
        assert f.readline() == lines[0]
        assert list(f) == lines[1:]
        assert f.readline() == b""


def test_an_unseekable_source_reads_forward_only():
    with talvik.open(io.BufferedReader(Unseekable(sealed())), password=PW) as f:
        assert not f.seekable()
        assert f.read(10) == DATA[:10]
        assert f.seek(5000) == 5000
        assert f.read(100) == DATA[5000:5100]
        with pytest.raises(io.UnsupportedOperation):
            f.seek(0)
        assert f.read() == DATA[5100:]


def test_writing_to_an_object_takes_its_partial_writes(tmp_path):
    sink = Unseekable()
    with talvik.open(sink, "wb", password=PW, cost=COST) as f:
        f.write(DATA)
    assert talvik.decrypt_bytes(bytes(sink.written), PW) == DATA
    out = io.BytesIO()
    with talvik.open(out, "wb", password=PW, cost=COST) as f:
        f.write(DATA)
    assert not out.closed  # the caller's object stays the caller's
    assert talvik.decrypt_bytes(out.getvalue(), PW) == DATA


class Refusing(io.RawIOBase):
    """A raw writer that takes `taken` writes whole, then answers `answer` (None: it would block;
    0: it took nothing; an exception: it failed)."""

    def __init__(self, answer: object, taken: int = 1) -> None:
        self.answer, self.taken, self.written = answer, taken, bytearray()

    def writable(self) -> bool:
        return True

    def write(self, data: bytes) -> int | None:  # type: ignore[override]
        if self.taken:
            self.taken -= 1
            self.written += bytes(data)
            return len(data)
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer  # type: ignore[return-value]


@pytest.mark.parametrize(
    "answer", [None, 0, OSError(28, "No space left on device")], ids=["would-block", "zero", "raises"]
)
def test_a_writer_that_loses_bytes_never_ends_in_a_finished_container(answer):
    sink = Refusing(answer)
    f = talvik.open(sink, "wb", password=PW, cost=COST)
    with pytest.raises(OSError):
        f.write(DATA * 2)  # more than is gathered: it goes out at once
    with pytest.raises(OSError):
        f.write(b"later")
    with pytest.raises(OSError):
        f.close()
    assert f.closed
    assert talvik.decrypt_bytes(bytes(sink.written), PW) == b""  # the header alone went out


def test_an_object_writer_dropped_unclosed_is_finished_and_needs_no_flush():
    class WriteOnly:  # write() alone is enough: no flush(), no close()
        def __init__(self) -> None:
            self.written = bytearray()

        def write(self, data: bytes) -> int:
            self.written += data
            return len(data)

    sink = WriteOnly()
    f = talvik.open(sink, "wb", password=PW, cost=COST)
    f.write(b"abc" * 500)
    del f
    assert talvik.decrypt_bytes(bytes(sink.written), PW) == b"abc" * 500


@pytest.mark.parametrize("mode", ["wb", "wt", "xb"])
def test_a_raising_with_block_leaves_no_new_file_and_the_old_one_whole(tmp_path, mode):
    old, new = tmp_path / "old.tlv", tmp_path / "new.tlv"
    old.write_bytes(b"old content")
    for path in (old, new) if mode != "xb" else (new,):
        with pytest.raises(KeyError):
            with talvik.open(path, mode, password=PW, cost=COST) as f:
                f.write(b"x" * 5000 if "b" in mode else "x" * 5000)
                raise KeyError("stop")
    assert old.read_bytes() == b"old content"
    assert sorted(os.listdir(tmp_path)) == ["old.tlv"]


def test_an_output_dropped_unclosed_is_not_put_in_place(tmp_path):
    f = talvik.open(tmp_path / "dropped.tlv", "wb", password=PW, cost=COST)
    f.write(b"abc")
    del f
    assert os.listdir(tmp_path) == []


def test_x_refuses_an_existing_path(tmp_path):
    (tmp_path / "there").write_bytes(b"keep")
    with pytest.raises(FileExistsError):
        talvik.open(tmp_path / "there", "xb", password=PW, cost=COST)
    assert (tmp_path / "there").read_bytes() == b"keep"


def _created_within_the_commit(path, monkeypatch):
    """The name appears just after the commit has looked at it: only the link can refuse."""
    looked = _pending.Place.status

    def status(place, entry):
        found = looked(place, entry)
        if entry == path.name and not path.exists():
            path.write_bytes(b"keep")
        return found

    monkeypatch.setattr(_pending.Place, "status", status)


@pytest.mark.parametrize("unnamed", [True, False], ids=["unnamed-pending", "named-pending"])
@pytest.mark.parametrize("when", ["after-open", "within-commit"])
def test_x_never_replaces_a_file_created_while_it_was_open(tmp_path, monkeypatch, unnamed, when):
    kinds = []
    create = _pending._create

    def recording_create(place, entry):
        fd, named = create(place, entry)
        kinds.append(named is None)
        return fd, named

    monkeypatch.setattr(_pending, "_create", recording_create)
    if not unnamed:
        monkeypatch.setattr(_pending, "_TMPFILE", 0)
    target = tmp_path / "late.tlv"
    f = talvik.open(target, "xb", password=PW, cost=COST)
    f.write(DATA)
    if kinds != [unnamed]:
        f.close()
        pytest.skip("this file system cannot make a pending file of that kind")
    if when == "after-open":
        target.write_bytes(b"keep")
    else:
        _created_within_the_commit(target, monkeypatch)
    with pytest.raises(FileExistsError) as caught:
        f.close()
    assert caught.value.filename == str(target)
    assert f.closed
    assert target.read_bytes() == b"keep"
    assert sorted(os.listdir(tmp_path)) == ["late.tlv"]


@pytest.mark.parametrize(
    ("content", "password", "error"),
    [
        (b"plain text, no container", PW, talvik.MalformedContainer),
        (b"", PW, talvik.MalformedContainer),
        (b"TALVIK01\x10\x00abc", PW, talvik.MalformedContainer),
        (sealed(b"abc"), "wrong", talvik.WrongPassword),
    ],
    ids=["other-data", "empty", "cut-header", "wrong-password"],
)
@pytest.mark.parametrize("mode", ["rb", "ab"])
def test_reading_and_appending_check_the_container_at_open(tmp_path, content, password, error, mode):
    path = tmp_path / "c"
    path.write_bytes(content)
    with pytest.raises(error, match="Wrong password" if password != PW else None):
        talvik.open(path, mode, password=password)
    assert path.read_bytes() == content


@pytest.mark.parametrize(
    ("call", "error"),
    [
        (lambda p: talvik.open(p, "rw", password=PW), ValueError),
        (lambda p: talvik.open(p, "rb", password=PW, encoding="utf-8"), ValueError),
        (lambda p: talvik.open(io.StringIO(), "wb", password=PW), TypeError),
        (lambda p: talvik.open(object(), "rb", password=PW), TypeError),
        (lambda p: talvik.open(p, "wb", password=PW, cost=99), ValueError),
    ],
    ids=["mode", "encoding-in-binary", "text-object", "no-read", "cost"],
)
def test_wrong_arguments_are_refused_before_any_file_appears(tmp_path, call, error):
    with pytest.raises(error):
        call(tmp_path / "never")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("read_mode", ["r|", "r:"])
def test_tarfile_streams_through_it(tmp_path, read_mode):
    members = {"a.txt": b"alpha" * 999, "b/c.bin": DATA}
    with talvik.open(tmp_path / "t.tar.tlv", "wb", password=PW, cost=COST) as sealed_file:
        with tarfile.open(fileobj=sealed_file, mode="w|") as tar:
            for name, data in members.items():
                info = tarfile.TarInfo(name)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    with talvik.open(tmp_path / "t.tar.tlv", password=PW) as sealed_file:
        with tarfile.open(fileobj=sealed_file, mode=read_mode) as tar:
            got = {m.name: tar.extractfile(m).read() for m in tar if m.isfile()}
    assert got == members


def test_copyfileobj_and_csv(tmp_path):
    with talvik.open(tmp_path / "d.tlv", "wb", password=PW, cost=COST) as out:
        shutil.copyfileobj(io.BytesIO(DATA), out, 65536)
    with talvik.open(tmp_path / "d.tlv", password=PW) as sealed_file:
        copy = io.BytesIO()
        shutil.copyfileobj(sealed_file, copy)
    assert copy.getvalue() == DATA
    rows = [["name", "amount"], ["ä", "1"], ["b,c", "2"]]
    with talvik.open(tmp_path / "rows.tlv", "wt", password=PW, cost=COST, newline="",
                     encoding="utf-8") as text:
        csv.writer(text).writerows(rows)
    with talvik.open(tmp_path / "rows.tlv", "rt", password=PW, newline="", encoding="utf-8") as text:
        assert list(csv.reader(text)) == rows

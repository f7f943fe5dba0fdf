"""The streaming faces of the container, as ratios to the one-shot and file paths in one run.

Usage: .venv/bin/python bench/bench_streams.py [--size-mib 256] [--runs 5] [--big-mib 1024]
                                               [--dir DIR]

- talvik.open(path, "wb") written in 64 KiB pieces, and read back with read(65536) (each piece
  written to a file in turn, and, apart, dropped), against encrypt_file / decrypt_file with
  threads=1 on the same page-cached data (above 1: faster).
- Encryptor.update in 1 MiB pieces against encrypt_bytes on the same data.
- Random access: after open(), seek to 1 MiB before the end of a --big-mib container and
  read(1 << 20), against the same read at offset 0 (the ratio of the times: 1 means no cost
  from the offset).
- Peak RSS that streaming --big-mib through talvik.open adds, in each direction, to a process
  that only imports talvik (the one-shot path would hold the whole container).

Cost 0 throughout, so that key derivation does not count. Every figure is the median of --runs
interleaved runs against the median of its reference from the same runs.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import talvik
from benchlib import MiB, make_file, print_ratios, read_through, time_interleaved

PIECE = 64 * 1024
PW = "pw"


def write_in_pieces(src: str, dst: str) -> None:
    with open(src, "rb", buffering=0) as f, talvik.open(dst, "wb", password=PW, cost=0) as out:
        buf = bytearray(PIECE)
        while n := f.readinto(buf):
            out.write(memoryview(buf)[:n])


def read_in_pieces(src: str, dst: str) -> None:
    with talvik.open(src, password=PW) as f, open(dst, "wb", buffering=0) as out:
        while chunk := f.read(PIECE):
            out.write(chunk)


def read_only(src: str) -> None:
    with talvik.open(src, password=PW) as f:
        while f.read(PIECE):
            pass


def encrypt_in_pieces(data: bytes) -> None:
    encryptor = talvik.Encryptor(PW, cost=0)
    view = memoryview(data)
    parts = [encryptor.update(view[at : at + MiB]) for at in range(0, len(data), MiB)]
    parts.append(encryptor.finalize())


def timed_read(path: str, offset_from_end: int | None, runs: int) -> float:
    """The median time of open() aside, seek and read(1 MiB)."""
    times = []
    with talvik.open(path, password=PW) as f:
        for _ in range(runs):
            start = time.perf_counter()
            if offset_from_end is None:
                f.seek(0)
            else:
                f.seek(-offset_from_end, os.SEEK_END)
            assert len(f.read(MiB)) == MiB
            times.append(time.perf_counter() - start)
    return statistics.median(times)


def peak_rss_mib(code: str, *args: str) -> float:
    script = (
        "import sys, talvik\n" + code + "\n"
        "print(next(l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM:')))"
    )
    out = subprocess.run([sys.executable, "-c", script, *args], check=True, capture_output=True,
                         text=True)
    return int(out.stdout) / 1024


STREAM_OUT = """
with open(sys.argv[1], 'rb', buffering=0) as f, talvik.open(sys.argv[2], 'wb', password='pw', cost=0) as out:
    while chunk := f.read(65536):
        out.write(chunk)
"""
STREAM_IN = """
with talvik.open(sys.argv[1], password='pw') as f, open(sys.argv[2], 'wb', buffering=0) as out:
    while chunk := f.read(65536):
        out.write(chunk)
"""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--big-mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as work:
        plain, sealed, out = (os.path.join(work, n) for n in ("plain", "sealed", "out"))
        make_file(plain, args.size_mib * MiB)
        read_through(plain)
        talvik.encrypt_file(plain, sealed, PW, cost=0)
        data = open(plain, "rb").read()

        def clear() -> None:
            if os.path.exists(out):
                os.remove(out)

        cases = {
            "encrypt_file threads=1": (None, lambda: talvik.encrypt_file(plain, out, PW, cost=0)),
            "open wb, 64 KiB writes": ("encrypt_file threads=1", lambda: write_in_pieces(plain, out)),
            "decrypt_file threads=1": (None, lambda: talvik.decrypt_file(sealed, out, PW)),
            "open rb, read(65536)": ("decrypt_file threads=1", lambda: read_in_pieces(sealed, out)),
            "open rb, read(65536), dropped": ("decrypt_file threads=1", lambda: read_only(sealed)),
            "encrypt_bytes": (None, lambda: talvik.encrypt_bytes(data, PW, 0)),
            "Encryptor.update, 1 MiB": ("encrypt_bytes", lambda: encrypt_in_pieces(data)),
        }
        times, loads, busy = time_interleaved(cases, args.runs, clear, seed=29)
        print(f"{args.size_mib} MiB, page-cached, cost 0; ratios of throughput (above 1: faster)")
        print_ratios(cases, times, loads, busy, width=30)
        del data

        big = os.path.join(work, "big.tlv")
        with open(big, "wb") as f:
            f.write(talvik.encrypt_bytes(b"", PW, 0))
        with open(big, "ab") as f:  # any payload decrypts; its bytes need not be a plaintext's
            for _ in range(args.big_mib):
                f.write(os.urandom(MiB))
        read_through(big)
        at_start = timed_read(big, None, args.runs * 4)
        near_end = timed_read(big, MiB, args.runs * 4)
        print(f"random access in {args.big_mib} MiB: seek to 1 MiB before the end + read(1 MiB) "
              f"takes {near_end / at_start:.2f}x the same read at offset 0")

        baseline = peak_rss_mib("")
        written = peak_rss_mib(STREAM_OUT, big, out) - baseline
        read = peak_rss_mib(STREAM_IN, big, out) - baseline
        print(f"peak RSS added streaming {args.big_mib} MiB through talvik.open: writing "
              f"{written:.1f} MiB, reading {read:.1f} MiB (a bare import: {baseline:.1f} MiB)")


if __name__ == "__main__":
    main()

"""File throughput and memory of encrypt_file / decrypt_file, as ratios to cp.

Usage: .venv/bin/python bench/bench_files.py [--size-mib 1024] [--runs 5] [--rss-size-mib 2048]
                                             [--dir DIR]

A page-cached file (cost 0, so key derivation does not count) goes through encrypt_file with
threads=1, 2, 4, 8, the CPUs this process may use and 0 (one worker per such CPU, as many as keep
the output busy), and decrypt_file with threads=1 and 0, timed beside `cp` of the
same file; the same file arrives through a pipe (`cat file |` into /dev/stdin) beside
`cat file > out`. Every figure is the median of --runs interleaved runs divided into the median of
its reference from the same runs (above 1: faster than the reference). Before each run its output
is removed and the disks synced (ext4 writes out at close a file that was truncated and rewritten,
which would time the disk instead of the work), and the run waits a while for idle CPUs, since the
machine may be shared; the load seen is printed. Last, the peak RSS of a process that encrypts a
large file with every default.
"""

import argparse
import contextlib
import os
import subprocess
import sys
import tempfile

import _talvik
from benchlib import MiB, make_file, print_ratios, read_through, time_interleaved


@contextlib.contextmanager
def stdin_from(read_end: int):
    """Makes `read_end` this process's standard input for a while."""
    saved = os.dup(0)
    os.dup2(read_end, 0)
    try:
        yield
    finally:
        os.dup2(saved, 0)
        os.close(saved)


def through_pipe(src: str, work) -> None:
    """`cat src |` into work(), which reads /dev/stdin."""
    cat = subprocess.Popen(["cat", src], stdout=subprocess.PIPE)
    try:
        with stdin_from(cat.stdout.fileno()):
            work()
    finally:
        cat.stdout.close()
        cat.wait()


def cat_into(src: str, dst: str) -> None:
    with open(dst, "wb") as out:
        subprocess.run(["cat", src], stdout=out, check=True)


def copy_through_user_space(src: str, dst: str, chunk: int = 4 * MiB) -> None:
    """read() and write() in 4 MiB chunks: a copy that moves every byte through a buffer."""
    buf = bytearray(chunk)
    view = memoryview(buf)
    fd_in = os.open(src, os.O_RDONLY)
    fd_out = os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        while n := os.readv(fd_in, [buf]):
            os.write(fd_out, view[:n])
    finally:
        os.close(fd_in)
        os.close(fd_out)


def peak_rss_mib(code: str, *args: str) -> float:
    """Peak RSS in MiB of a fresh interpreter that runs `code` after importing _talvik."""
    # VmHWM belongs to the process image; ru_maxrss would carry the parent's peak across exec.
    script = (
        "import sys, _talvik\n" + code + "\n"
        "print(next(l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM:')))"
    )
    out = subprocess.run([sys.executable, "-c", script, *args], check=True, capture_output=True, text=True)
    return int(out.stdout) / 1024


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--rss-size-mib", type=int, default=2048)
    parser.add_argument("--dir", default=None, help="where the scratch files go (default: a temp dir)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        src, sealed, out = (os.path.join(tmp, n) for n in ("plain", "sealed", "out"))
        make_file(src, args.size_mib * MiB)
        _talvik.encrypt_file(src, sealed, "pw", 0, 0)
        read_through(src)
        read_through(sealed)

        # name: (reference name or None, work writing `out`)
        cases = {
            "cp": (None, lambda: subprocess.run(["cp", src, out], check=True)),
            "cat file > out": (None, lambda: cat_into(src, out)),
            "read+write copy, 4 MiB": ("cp", lambda: copy_through_user_space(src, out)),
        }
        # Every thread count up to the CPUs this process may use, and 0 for all of them.
        cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
        sweep = sorted({1, 2, 4, 8, cpus} & set(range(1, (cpus or 1) + 1)))
        for threads in sweep + [0]:
            cases[f"encrypt_file threads={threads}"] = (
                "cp", lambda t=threads: _talvik.encrypt_file(src, out, "pw", 0, t))
        for threads in (1, 0):
            cases[f"decrypt_file threads={threads}"] = (
                "cp", lambda t=threads: _talvik.decrypt_file(sealed, out, "pw", t))
            cases[f"cat file | encrypt_file threads={threads}"] = (
                "cat file > out",
                lambda t=threads: through_pipe(src, lambda: _talvik.encrypt_file("/dev/stdin", out, "pw", 0, t)))

        def fresh_output():
            if os.path.exists(out):
                os.remove(out)
            os.sync()

        times, loads, busy = time_interleaved(cases, args.runs, fresh_output, seed=12)
        _talvik.decrypt_file(sealed, out, "pw")
        with open(src, "rb") as a, open(out, "rb") as b:
            assert a.read(64 * MiB) == b.read(64 * MiB)
        os.remove(out)

        print(f"file of {args.size_mib} MiB, page-cached, cost 0; medians of {args.runs} interleaved runs; "
              f"{os.cpu_count()} CPUs")
        print_ratios(cases, times, loads, busy, width=36)

        big = os.path.join(tmp, "big")
        with open(big, "wb") as f:
            f.truncate(args.rss_size_mib * MiB)
        baseline = peak_rss_mib("")
        rss = peak_rss_mib("_talvik.encrypt_file(sys.argv[1], sys.argv[2], 'pw')", big, out)
        print(f"peak RSS encrypting {args.rss_size_mib} MiB with every default (cost 10): {rss:.1f} MiB; "
              f"{baseline:.1f} MiB for the interpreter with _talvik imported alone")


if __name__ == "__main__":
    main()

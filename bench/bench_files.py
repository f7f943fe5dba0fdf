"""File throughput and memory of encrypt_file / decrypt_file, beside cp and openssl enc.

Usage: .venv/bin/python bench/bench_files.py [--size-mib 1024] [--rss-size-mib 2048] [--dir DIR]

Prints the best of a few runs for a page-cached file (cost 0, so key derivation does not count),
the same for `cp` and `openssl enc -aes-128-ctr`, the ratios, and the peak RSS of a process that
encrypts a large file with the default settings.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import _talvik
from benchlib import best_seconds

MiB = 1 << 20


def best_time(run, repeat: int, output: str) -> float:
    """Best wall time of `run`. The output is removed first: ext4 flushes a file that is truncated
    and rewritten when it is closed, which would time the disk instead of the work."""

    def fresh_run():
        if os.path.exists(output):
            os.remove(output)
        run()

    return best_seconds(fresh_run, repeat)


def copy_through_user_space(src: str, dst: str, chunk: int = 4 * MiB) -> None:
    """read() and write() in 4 MiB chunks: the I/O floor of any transform done in user space."""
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


def make_file(path: str, size: int) -> None:
    block = os.urandom(MiB)
    with open(path, "wb") as f:
        for _ in range(size // MiB):
            f.write(block)


def peak_rss_of_encryption(src: str, dst: str) -> float:
    """Peak RSS in MiB of a fresh process running encrypt_file with every default (cost 10)."""
    # VmHWM belongs to the process image; ru_maxrss would carry the parent's peak across exec.
    code = (
        "import sys, _talvik\n"
        "_talvik.encrypt_file(sys.argv[1], sys.argv[2], 'pw')\n"
        "print(next(l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM:')))"
    )
    out = subprocess.run([sys.executable, "-c", code, src, dst], check=True, capture_output=True, text=True)
    return int(out.stdout) / 1024


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--rss-size-mib", type=int, default=2048)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--dir", default=None, help="where the scratch files go (default: a temp dir)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        src, enc, dec, cp_out, ossl = (os.path.join(tmp, n) for n in ("plain", "enc", "dec", "cp", "ossl"))
        size = args.size_mib * MiB
        make_file(src, size)
        with open(src, "rb") as f:  # warm the page cache
            while f.read(64 * MiB):
                pass
        gib = size / (1 << 30)
        rows = []
        for threads in (1, 0):
            t_enc = best_time(lambda: _talvik.encrypt_file(src, enc, "pw", 0, threads), args.repeat, enc)
            t_dec = best_time(lambda: _talvik.decrypt_file(enc, dec, "pw", threads), args.repeat, dec)
            rows.append((f"encrypt_file threads={threads}", t_enc))
            rows.append((f"decrypt_file threads={threads}", t_dec))
        with open(src, "rb") as a, open(dec, "rb") as b:
            assert a.read(64 * MiB) == b.read(64 * MiB)
        t_cp = best_time(lambda: shutil.copyfile(src, cp_out), args.repeat, cp_out)
        t_cp_cmd = best_time(lambda: subprocess.run(["cp", src, cp_out], check=True), args.repeat, cp_out)
        t_cp = min(t_cp, t_cp_cmd)
        t_user = best_time(lambda: copy_through_user_space(src, cp_out), args.repeat, cp_out)
        openssl = shutil.which("openssl")
        t_ossl = None
        if openssl:
            cmd = [openssl, "enc", "-aes-128-ctr", "-K", "00" * 16, "-iv", "00" * 16, "-in", src, "-out", ossl]
            t_ossl = best_time(lambda: subprocess.run(cmd, check=True), args.repeat, ossl)

        print(f"file of {gib:.2f} GiB, page-cached, cost 0, best of {args.repeat}, {os.cpu_count()} CPUs")
        print(f"{'operation':32} {'seconds':>8} {'GiB/s':>7} {'vs cp':>6} {'vs openssl':>10}")
        for name, t in rows + [("cp", t_cp), ("read+write copy, 4 MiB", t_user)] + ([("openssl enc -aes-128-ctr", t_ossl)] if t_ossl else []):
            vs_ossl = f"{t_ossl / t:10.2f}" if t_ossl else f"{'-':>10}"
            print(f"{name:32} {t:8.3f} {gib / t:7.2f} {t_cp / t:6.2f} {vs_ossl}")

        for p in (enc, dec, cp_out, ossl):
            if os.path.exists(p):
                os.remove(p)
        big = os.path.join(tmp, "big")
        with open(big, "wb") as f:
            f.truncate(args.rss_size_mib * MiB)
        rss = peak_rss_of_encryption(big, enc)
        print(f"peak RSS encrypting {args.rss_size_mib} MiB with default settings (cost 10): {rss:.1f} MiB")


if __name__ == "__main__":
    main()

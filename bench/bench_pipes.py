"""Pipeline throughput of a file job reading standard input or writing standard output, as ratios
to the same pipeline with `cat` in its place.

Usage: .venv/bin/python bench/bench_pipes.py [--size-mib 512] [--runs 5] [--threads 1] [--dir DIR]

A page-cached file (cost 0, so key derivation does not count) goes through two pipelines:
`cat f | JOB > out`, with JOB encrypting descriptor 0 into `out`, beside `cat f | cat > out`; and
`JOB c | cat > /dev/null`, with JOB decrypting the container `c` onto descriptor 1, beside
`cat c | cat > /dev/null`. Where openssl is installed, `openssl enc -aes-128-ctr` (key and IV given,
no salt) takes the job's place too. The job is bench/pipe_job.cpp, built here: a C++ program that
runs the core's file job on descriptors 0 and 1. Every figure is the median of --runs interleaved
runs divided into the reference's median from the same runs (above 1: faster than the pipeline
with cat). Before each run the output is removed and the run waits a while for idle CPUs.
"""

import argparse
import os
import random
import shlex
import shutil
import statistics
import subprocess
import tempfile
import time

from benchlib import build_cpp_bench, wait_for_quiet_cpus

MiB = 1 << 20
GOAL = 0.9
OPENSSL_KEY = "00112233445566778899aabbccddeeff"
OPENSSL_IV = "0f0e0d0c0b0a09080706050403020100"


def make_file(path: str, size: int) -> None:
    block = os.urandom(MiB)
    with open(path, "wb") as f:
        for _ in range(size // MiB):
            f.write(block)


def read_through(path: str) -> None:
    with open(path, "rb") as f:
        while f.read(64 * MiB):
            pass


def run_shell(pipeline: str) -> None:
    subprocess.run(["bash", "-o", "pipefail", "-c", pipeline], check=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=512)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--threads", type=int, default=1, help="the job's threads")
    parser.add_argument("--dir", default=None, help="where the scratch files go (default: a temp dir)")
    args = parser.parse_args()

    job = shlex.quote(str(build_cpp_bench("pipe_job")))
    threads = str(args.threads)
    openssl = shutil.which("openssl")
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        src, sealed, out = (shlex.quote(os.path.join(tmp, n)) for n in ("plain", "sealed", "out"))
        make_file(os.path.join(tmp, "plain"), args.size_mib * MiB)
        run_shell(f"{job} encrypt {src} {sealed} {threads}")
        read_through(os.path.join(tmp, "plain"))
        read_through(os.path.join(tmp, "sealed"))

        ssl = f"{openssl} enc -aes-128-ctr -K {OPENSSL_KEY} -iv {OPENSSL_IV} -nosalt" if openssl else None
        # name: (reference name or None, pipeline)
        cases = {
            "cat f | cat > out": (None, f"cat {src} | cat > {out}"),
            "cat f | job encrypt - out": ("cat f | cat > out", f"cat {src} | {job} encrypt - {out} {threads}"),
            "cat c | cat > /dev/null": (None, f"cat {sealed} | cat > /dev/null"),
            "job decrypt c - | cat > /dev/null": (
                "cat c | cat > /dev/null", f"{job} decrypt {sealed} - {threads} | cat > /dev/null"),
        }
        if ssl:
            cases["cat f | openssl enc > out"] = ("cat f | cat > out", f"cat {src} | {ssl} > {out}")
            cases["openssl enc -d c | cat > /dev/null"] = (
                "cat c | cat > /dev/null", f"{ssl} -d -in {sealed} | cat > /dev/null")

        out_path = os.path.join(tmp, "out")
        times = {name: [] for name in cases}
        loads, busy = [], 0
        order = list(cases)
        shuffle = random.Random(20)
        for _ in range(args.runs):
            shuffle.shuffle(order)
            for name in order:
                if os.path.exists(out_path):
                    os.remove(out_path)
                busy += not wait_for_quiet_cpus()
                loads.append(os.getloadavg()[0])
                start = time.perf_counter()
                run_shell(cases[name][1])
                times[name].append(time.perf_counter() - start)
        run_shell(f"cat {src} | {job} encrypt - {out} {threads} && {job} decrypt {out} - | cmp - {src}")

        median = {name: statistics.median(t) for name, t in times.items()}
        print(f"file of {args.size_mib} MiB, page-cached, cost 0, job threads={args.threads}; medians of "
              f"{args.runs} interleaved runs; {os.cpu_count()} CPUs")
        print(f"1-minute load average at the runs: median {statistics.median(loads):.1f}, "
              f"{min(loads):.1f} to {max(loads):.1f}; {busy} of {len(loads)} runs started without idle CPUs")
        if not ssl:
            print("openssl is not installed: its rows are left out")
        print(f"{'pipeline':38} {'ratio':>6}  {'to':24} (runs relative to the reference's median; goal {GOAL})")
        for name, (reference, _) in cases.items():
            if reference is None:
                continue
            spread = " ".join(f"{median[reference] / t:.2f}" for t in times[name])
            print(f"{name:38} {median[reference] / median[name]:6.2f}  {reference:24} ({spread})")


if __name__ == "__main__":
    main()

"""Pipeline throughput of a file job reading standard input or writing standard output, as ratios
to the same pipeline with `cat` in its place.

Usage: .venv/bin/python bench/bench_pipes.py [--size-mib 512] [--runs 5] [--threads 1] [--dir DIR]

A page-cached file (cost 0, so key derivation does not count) goes through two pipelines:
`cat f | JOB > out`, with JOB encrypting descriptor 0 into `out`, beside `cat f | cat > out`; and
`JOB c | cat > /dev/null`, with JOB decrypting the container `c` onto descriptor 1, beside
`cat c | cat > /dev/null`. Where openssl is installed, `openssl enc -aes-128-ctr` (key and IV given,
no salt) takes the job's place too. The job is the `talvik` command itself (from the same venv as
this interpreter), and bench/pipe_job.cpp, built here: a C++ program that runs the core's file job
on descriptors 0 and 1 without the interpreter. Every figure is the median of --runs interleaved
runs divided into the reference's median from the same runs (above 1: faster than the pipeline
with cat). Before each run the output is removed and the run waits a while for idle CPUs.
"""

import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

from benchlib import MiB, build_cpp_bench, make_file, print_ratios, read_through, time_interleaved

GOAL = 0.9
OPENSSL_KEY = "00112233445566778899aabbccddeeff"
OPENSSL_IV = "0f0e0d0c0b0a09080706050403020100"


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
    command = shlex.quote(os.path.join(os.path.dirname(sys.executable), "talvik"))
    threads = str(args.threads)
    openssl = shutil.which("openssl")
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        src, sealed, out = (shlex.quote(os.path.join(tmp, n)) for n in ("plain", "sealed", "out"))
        make_file(os.path.join(tmp, "plain"), args.size_mib * MiB)
        run_shell(f"{job} encrypt {src} {sealed} {threads}")
        password = shlex.quote(os.path.join(tmp, "pw"))
        with open(os.path.join(tmp, "pw"), "w") as pw:
            pw.write("pipe bench\n")
        options = f"--password-file {password} --threads {threads} --quiet"
        command_sealed = shlex.quote(os.path.join(tmp, "command-sealed"))
        run_shell(f"{command} encrypt {src} {command_sealed} --cost 0 {options}")
        read_through(os.path.join(tmp, "command-sealed"))
        read_through(os.path.join(tmp, "plain"))
        read_through(os.path.join(tmp, "sealed"))

        ssl = f"{openssl} enc -aes-128-ctr -K {OPENSSL_KEY} -iv {OPENSSL_IV} -nosalt" if openssl else None
        # name: (reference name or None, pipeline)
        cases = {
            "cat f | cat > out": (None, f"cat {src} | cat > {out}"),
            "cat f | job encrypt - out": ("cat f | cat > out", f"cat {src} | {job} encrypt - {out} {threads}"),
            "cat f | talvik encrypt - out": (
                "cat f | cat > out", f"cat {src} | {command} encrypt - {out} --cost 0 {options}"),
            "cat c | cat > /dev/null": (None, f"cat {sealed} | cat > /dev/null"),
            "job decrypt c - | cat > /dev/null": (
                "cat c | cat > /dev/null", f"{job} decrypt {sealed} - {threads} | cat > /dev/null"),
            "talvik decrypt c - | cat > /dev/null": (
                "cat c | cat > /dev/null",
                f"{command} decrypt {command_sealed} - {options} | cat > /dev/null"),
        }
        if ssl:
            cases["cat f | openssl enc > out"] = ("cat f | cat > out", f"cat {src} | {ssl} > {out}")
            cases["openssl enc -d c | cat > /dev/null"] = (
                "cat c | cat > /dev/null", f"{ssl} -d -in {sealed} | cat > /dev/null")

        out_path = os.path.join(tmp, "out")

        def fresh_output():
            if os.path.exists(out_path):
                os.remove(out_path)

        work = {name: (reference, lambda p=pipeline: run_shell(p)) for name, (reference, pipeline) in cases.items()}
        times, loads, busy = time_interleaved(work, args.runs, fresh_output, seed=20)
        run_shell(f"cat {src} | {job} encrypt - {out} {threads} && {job} decrypt {out} - | cmp - {src}")

        print(f"file of {args.size_mib} MiB, page-cached, cost 0, job threads={args.threads}; medians of "
              f"{args.runs} interleaved runs; {os.cpu_count()} CPUs")
        if not ssl:
            print("openssl is not installed: its rows are left out")
        print_ratios(work, times, loads, busy, width=36, note=f"; goal {GOAL}")


if __name__ == "__main__":
    main()

"""How long `talvik encrypt` takes to end after SIGINT, writing a file, as a ratio to the same
command writing /dev/null.

Usage: .venv/bin/python bench/bench_interrupt.py [--after 6] [--runs 3] [--dir DIR]

The input is a sparse 64 GiB file, so the command is still writing when the signal comes
--after seconds into the run. Into a file, the interrupted command must also take back its pending
output, which by then holds gigabytes; into /dev/null it has nothing to take back. The runs of the
two are interleaved. Printed: the median time from the signal to the command's exit for each, in
milliseconds, and the ratio of the two (1.0: the size of the output costs nothing).
"""

import argparse
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time

SCRIPT = pathlib.Path(sysconfig.get_path("scripts"), "talvik")
SOURCE_SIZE = 64 << 30
PASSWORD = "bench"


def time_to_exit(source: pathlib.Path, output: str, password_file: pathlib.Path,
                 after: float) -> float:
    """Seconds from SIGINT, sent `after` seconds into the run, to the command's exit."""
    command = subprocess.Popen(
        [str(SCRIPT), "encrypt", str(source), output, "--cost", "0", "--threads", "0",
         "--password-file", str(password_file), "--force"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(after)
    if command.poll() is not None:
        raise SystemExit(f"the command ended before the signal: {command.stderr.read()!r}")
    sent = time.perf_counter()
    command.send_signal(signal.SIGINT)
    command.wait()
    ended = time.perf_counter()
    command.stderr.close()
    if command.returncode not in (-signal.SIGINT, 130):  # ended by the signal, or said so
        raise SystemExit(f"expected an end by SIGINT, got status {command.returncode}")
    return ended - sent


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--after", type=float, default=6.0)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--dir", default=None, help="where the output goes (a disk, not tmpfs)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as scratch:
        directory = pathlib.Path(scratch)
        source = directory / "sparse"
        with open(source, "wb") as file:
            file.truncate(SOURCE_SIZE)
        password_file = directory / "pw"
        password_file.write_text(PASSWORD + "\n")
        outputs = {"file": str(directory / "out.tlv"), "null": os.devnull}
        times: dict[str, list[float]] = {name: [] for name in outputs}
        for _ in range(args.runs):
            for name, output in outputs.items():
                times[name].append(time_to_exit(source, output, password_file, args.after))
                if os.path.exists(outputs["file"]):
                    raise SystemExit("the interrupted command left its output behind")
    medians = {name: statistics.median(values) for name, values in times.items()}
    print(f"SIGINT {args.after:g} s into encrypt, to exit (median of {args.runs}): "
          f"file {medians['file'] * 1000:.0f} ms, /dev/null {medians['null'] * 1000:.0f} ms, "
          f"file / null = {medians['file'] / medians['null']:.2f}")


if __name__ == "__main__":
    sys.exit(main())

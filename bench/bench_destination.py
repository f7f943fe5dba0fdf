"""Small outputs into a crowded directory, as a ratio to the same outputs into an empty one.

Usage: .venv/bin/python bench/bench_destination.py [--entries 100000] [--files 200] [--runs 5]
                                                   [--dir DIR]

Each run writes --files small files (open_destination, one write, commit: what a file job does
around the core) into a directory that holds --entries other files, and the same into one that
holds nothing else; the runs are interleaved and each run's outputs are removed before the next.
Printed: the median time into the crowded directory divided by the median into the empty one
(1.0: the crowd costs nothing).
"""

import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from talvik._destination import open_destination  # noqa: E402

CONTENT = b"x" * 1024


def write_new(directory: pathlib.Path, count: int) -> None:
    for number in range(count):
        with open_destination(directory / f"out{number}") as destination:
            os.write(destination.fd, CONTENT)
            destination.commit()


def crowd(directory: pathlib.Path, entries: int) -> None:
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for number in range(entries):
            os.close(os.open(f"other{number}", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
    finally:
        os.close(fd)


def remove_outputs(directory: pathlib.Path, count: int) -> None:
    for number in range(count):
        (directory / f"out{number}").unlink(missing_ok=True)


def timed(write, directory: pathlib.Path, count: int) -> float:
    remove_outputs(directory, count)
    os.sync()
    start = time.perf_counter()
    write(directory, count)
    return time.perf_counter() - start


def ratio(write, empty: pathlib.Path, crowded: pathlib.Path, count: int, runs: int) -> float:
    into_empty, into_crowded = [], []
    for _ in range(runs):
        into_empty.append(timed(write, empty, count))
        into_crowded.append(timed(write, crowded, count))
    return statistics.median(into_crowded) / statistics.median(into_empty)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--entries", type=int, default=100_000)
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--dir", default=None, help="where to make the two directories")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as base:
        empty, crowded = pathlib.Path(base, "empty"), pathlib.Path(base, "crowded")
        empty.mkdir()
        crowded.mkdir()
        crowd(crowded, args.entries)
        print(f"{args.files} files of {len(CONTENT)} bytes, {args.entries} entries beside them, "
              f"median of {args.runs} interleaved runs")
        print(f"open_destination: crowded / empty = "
              f"{ratio(write_new, empty, crowded, args.files, args.runs):.2f}")


if __name__ == "__main__":
    main()

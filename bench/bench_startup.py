"""The fixed start-up cost of the package and the command, as ratios to a bare interpreter.

Usage: .venv/bin/python bench/bench_startup.py [--runs 40] [--compare VENV]

Each case is a fresh process: `talvik --version`, `python -c "import talvik"`, `import talvik._cli.main`,
and `talvik encrypt - out --cost 0 --password-file pw --quiet` on empty input (the whole command:
arguments, password file, key derivation at the lowest cost, an empty container committed), beside
`python -c pass`, all from the venv of this interpreter. `import argparse` shows the part of the
command's start that is the standard library's parser alone. --compare VENV runs the same cases from
another venv (another build of the package, such as an unchanged checkout's) in the same rounds.
Every figure is the median of --runs interleaved runs divided by the median of `python -c pass`
from the same runs (1.00: no cost beyond starting the interpreter; lower is better).
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

SEED = 20261216


def cases_of(venv: str, tmp: str, label: str) -> dict[str, list[str]]:
    python, command = (os.path.join(venv, "bin", name) for name in ("python", "talvik"))
    password = os.path.join(tmp, "pw")
    encrypt = [command, "encrypt", "-", os.path.join(tmp, f"out{label}"), "--cost", "0",
               "--password-file", password, "--quiet", "--force"]
    return {
        f"python -c pass{label}": [python, "-c", "pass"],
        f"import argparse{label}": [python, "-c", "import argparse"],
        f"talvik --version{label}": [command, "--version"],
        f"import talvik{label}": [python, "-c", "import talvik"],
        f"import talvik._cli.main{label}": [python, "-c", "import talvik._cli.main"],
        f"talvik encrypt (empty){label}": encrypt,
    }


def time_once(argv: list[str], cwd: str) -> float:
    with open(os.devnull, "rb") as empty:
        start = time.perf_counter()
        subprocess.run(argv, stdin=empty, stdout=subprocess.DEVNULL, check=True, cwd=cwd)
        return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--compare", metavar="VENV", help="also time the cases from this venv")
    args = parser.parse_args()

    venv = os.path.dirname(os.path.dirname(sys.executable))
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "pw"), "w") as pw:
            pw.write("startup bench\n")
        groups = [cases_of(venv, tmp, "")]
        if args.compare:
            groups.append(cases_of(os.path.abspath(args.compare), tmp, " (compare)"))
        cases = {name: argv for group in groups for name, argv in group.items()}
        # The package is imported from the venv, not from a source tree in the current directory.
        for argv in cases.values():
            time_once(argv, tmp)
        times: dict[str, list[float]] = {name: [] for name in cases}
        order = list(cases)
        shuffle = random.Random(SEED)
        for _ in range(args.runs):
            shuffle.shuffle(order)
            for name in order:
                times[name].append(time_once(cases[name], tmp))

    median = {name: statistics.median(t) for name, t in times.items()}
    width = max(map(len, cases))
    print(f"{'case':{width}} {'ratio':>6}  (median of {args.runs} interleaved runs over the median "
          f"of `python -c pass` from the same venv; 1.00 is a bare interpreter)")
    for group in groups:
        reference = next(iter(group))
        for name in group:
            print(f"{name:{width}} {median[name] / median[reference]:6.2f}")


if __name__ == "__main__":
    main()

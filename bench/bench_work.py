"""How a container's salt length drives the work of deriving its key: the measurements behind the
work estimate in core/hash_work.cpp.

Run with the project's venv after scripts/setup.sh:

    nice .venv/bin/python bench/bench_work.py [--repeats N]

Every round of the hash feeds on the salt and the previous round's hash string, which carries the
salt too, so the round's text, and with it the round's time, grows with the salt. For salts of a
range of widened lengths W (bytes of 0x80 and above count twice), this prints:

- n, the round's text length once it has settled, and the straight line n = a*W + b fitted to it;
- the time of one settled round, as a ratio to that of a 16-byte salt measured just before it
  (the median over several runs).

The ratios, rounded, are the table kRoundTimeByTextLength; a and b are kTextPerSaltByte and
kTextBesideSalt.
"""

import argparse
import random
import statistics

import _talvik
from benchlib import best_seconds

PASSWORD = b"work-estimate"
REFERENCE_WIDTH = 16
# Widened salt lengths; the last is the widest a container can record (65,535 bytes of 0x80+).
WIDTHS = [REFERENCE_WIDTH, 64, 256, 1024, 4096, 16384, 65534, 131068]
# Rounds before the text has settled: it grows from the password's length to its final length
# within the first few dozen rounds.
SETTLED_COST = 6
# Bytes of round text that the timed rounds of one run go through: fewer rounds for wide salts,
# whose rounds take milliseconds, and at most MAX_TIMED_COST for narrow ones.
TIMED_TEXT_BUDGET = 1 << 29
MAX_TIMED_COST = 14


def salt_of_width(width: int) -> bytes:
    """ASCII salt characters (no "$") up to 65,535 bytes; beyond, two-byte UTF-8 characters whose
    bytes each widen to two."""
    if width <= 0xFFFF:
        rng = random.Random(width)
        return bytes(rng.choice(range(37, 126)) for _ in range(width))
    return ("é" * (width // 4)).encode()


def widened_length(data: bytes) -> int:
    return len(data) + sum(byte >= 0x80 for byte in data)


def settled_text_length(salt: bytes) -> int:
    """Length of a round's widened text (salt, "$", previous hash string) once settled."""
    hashed = _talvik.hash_password(PASSWORD, SETTLED_COST + 1, salt).encode()
    return widened_length(salt) + 1 + widened_length(hashed)


def timed_cost(text_length: int) -> int:
    """The cost whose extra rounds over SETTLED_COST make a measurable but bounded run."""
    rounds = TIMED_TEXT_BUDGET // text_length
    return min(MAX_TIMED_COST, max(SETTLED_COST + 1, rounds.bit_length() - 1))


def round_seconds(salt: bytes, cost: int) -> float:
    """Seconds of one settled round: the rounds between SETTLED_COST and `cost`."""
    total = best_seconds(lambda: _talvik.hash_password(PASSWORD, cost, salt), 1)
    settling = best_seconds(lambda: _talvik.hash_password(PASSWORD, SETTLED_COST, salt), 1)
    return (total - settling) / ((1 << cost) - (1 << SETTLED_COST))


def fit_line(points: list[tuple[int, int]]) -> tuple[float, float]:
    count = len(points)
    mean_x = sum(x for x, _ in points) / count
    mean_y = sum(y for _, y in points) / count
    slope = sum((x - mean_x) * (y - mean_y) for x, y in points) / sum(
        (x - mean_x) ** 2 for x, _ in points
    )
    return slope, mean_y - slope * mean_x


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    salts = {width: salt_of_width(width) for width in WIDTHS}
    lengths = {width: settled_text_length(salt) for width, salt in salts.items()}
    costs = {width: timed_cost(lengths[width]) for width in WIDTHS}
    reference = salts[REFERENCE_WIDTH], costs[REFERENCE_WIDTH]
    ratios: dict[int, list[float]] = {width: [] for width in WIDTHS}
    for _ in range(args.repeats):
        # Each width right after its own reference run, so that both meet the same load.
        for width in WIDTHS:
            base = round_seconds(*reference)
            ratios[width].append(round_seconds(salts[width], costs[width]) / base)

    slope, intercept = fit_line([(width, lengths[width]) for width in WIDTHS])
    print(f"settled round text: n = {slope:.2f} * W + {intercept:.0f}")
    print(f"{'W':>7} {'n':>8} {'n fitted':>9} {'round time ratio':>17}")
    for width in WIDTHS:
        ratio = statistics.median(ratios[width])
        fitted = slope * width + intercept
        print(f"{width:>7} {lengths[width]:>8} {fitted:>9.0f} {ratio:>17.1f}")


if __name__ == "__main__":
    main()

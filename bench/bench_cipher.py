"""Cipher throughput: the core's one-pass block cipher beside the literal pass-by-pass twin (from
the C++ bench, built here with -DTALVIK_BUILD_BENCH=ON), then encrypt_bytes / decrypt_bytes of
64 MiB at cost 0 called from Python, with the key derivation subtracted.

Run with the project's venv: .venv/bin/python bench/bench_cipher.py [--runs N] [--mib M]
The machine may be shared: every figure is the best of several runs. GB/s is 10^9 bytes/s.
"""

import argparse
import subprocess

import _talvik
from benchlib import best_seconds, build_cpp_bench

PASSWORD = "correct horse battery staple"


def python_figures(mib: int, runs: int) -> None:
    size = mib << 20
    data = bytes(range(256)) * (size // 256)
    container = _talvik.encrypt_bytes(data, PASSWORD, 0)
    empty = _talvik.encrypt_bytes(b"", PASSWORD, 0)
    assert _talvik.decrypt_bytes(container, PASSWORD) == data

    # An empty payload costs the two key derivations and nothing else.
    derive_enc = best_seconds(lambda: _talvik.encrypt_bytes(b"", PASSWORD, 0), runs * 4)
    derive_dec = best_seconds(lambda: _talvik.decrypt_bytes(empty, PASSWORD), runs * 4)
    enc = best_seconds(lambda: _talvik.encrypt_bytes(data, PASSWORD, 0), runs)
    dec = best_seconds(lambda: _talvik.decrypt_bytes(container, PASSWORD), runs)
    copy = best_seconds(lambda: data[1:], runs)

    print(f"from Python, {mib} MiB at cost 0, best of {runs} runs (GB/s)")
    print(f"  encrypt_bytes, key derivation ({derive_enc * 1e3:.3f} ms) subtracted "
          f"{size / (enc - derive_enc) / 1e9:8.3f}   (whole call {size / enc / 1e9:.3f})")
    print(f"  decrypt_bytes, key derivation ({derive_dec * 1e3:.3f} ms) subtracted "
          f"{size / (dec - derive_dec) / 1e9:8.3f}   (whole call {size / dec / 1e9:.3f})")
    print(f"  for scale: copying the data into a new bytes object      {size / copy / 1e9:8.3f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--mib", type=int, default=64)
    args = parser.parse_args()

    core_bench = build_cpp_bench("cipher_bench")
    subprocess.run([str(core_bench), str(args.mib), str(args.runs)], check=True)
    print()
    python_figures(args.mib, args.runs)


if __name__ == "__main__":
    main()

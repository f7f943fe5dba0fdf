"""Several Python threads mixing all six functions for a few seconds, every result checked.

The file functions release the interpreter lock, so their core work overlaps with the other
threads' calls; the other four run one at a time but interleave with them between calls.
"""

import os
import struct
import threading
import time
import traceback
from collections import Counter

import _talvik

DURATION_S = 5.0
WORKERS = 6
COST = 1
MAGIC = b"TALVIK01"
SALT_AT = len(MAGIC) + 2
OPERATIONS = ("hash", "extract", "generated-salt", "bytes", "wrong-password", "files")


def container_salt(container: bytes) -> bytes:
    (salt_len,) = struct.unpack_from("<H", container, len(MAGIC))
    return container[SALT_AT : SALT_AT + salt_len]


def pattern(n: int, seed: int) -> bytes:
    return bytes((i * 131 + seed * 29 + i // 977) & 0xFF for i in range(n))


class Worker:
    """One thread's fixed inputs and the results they must give, computed before the threads run."""

    def __init__(self, index: int, scratch):
        self.password = f"stress-{index}-\u00e9"
        self.salt = f"salt{index}"
        self.hash = _talvik.hash_password(self.password, COST, self.salt)
        self.data = pattern(300 + 1500 * index, index)
        # Worker 0 streams past one 1 MiB chunk, so that block indices run on across chunks.
        file_size = 1024 * 1024 + 3000 if index == 0 else 20_000 + 5000 * index
        self.plain = scratch / f"plain{index}"
        self.plain.write_bytes(pattern(file_size, index + 100))
        self.encrypted = scratch / f"enc{index}"
        self.decrypted = scratch / f"dec{index}"
        self.threads = 1 + index % 4
        self.salts: list[bytes] = []
        self.done: Counter = Counter()
        self.errors: list[str] = []

    def run_one(self, operation: str) -> None:
        if operation == "hash":
            assert _talvik.hash_password(self.password, COST, self.salt) == self.hash
        elif operation == "extract":
            assert _talvik.extract_salt(self.hash) == self.salt
        elif operation == "generated-salt":
            h = _talvik.hash_password(self.password, COST)
            assert _talvik.hash_password(self.password, COST, _talvik.extract_salt(h)) == h
        elif operation == "bytes":
            container = _talvik.encrypt_bytes(self.data, self.password, COST)
            self.salts.append(container_salt(container))
            assert _talvik.decrypt_bytes(container, self.password) == self.data
        elif operation == "wrong-password":
            container = _talvik.encrypt_bytes(self.data[:100], self.password, COST)
            self.salts.append(container_salt(container))
            try:
                _talvik.decrypt_bytes(container, self.password + "!")
            except ValueError as e:
                assert str(e) == "Wrong password"
            else:
                raise AssertionError("a wrong password decrypted")
        elif operation == "files":
            _talvik.encrypt_file(str(self.plain), str(self.encrypted), self.password, 0, self.threads, 1)
            container = self.encrypted.read_bytes()
            self.salts.append(container_salt(container))
            assert _talvik.decrypt_bytes(container, self.password) == self.plain.read_bytes()
            _talvik.decrypt_file(str(self.encrypted), str(self.decrypted), self.password, 0, 1)
            assert self.decrypted.read_bytes() == self.plain.read_bytes()

    def loop(self, deadline: float, start: threading.Barrier) -> None:
        start.wait()
        turn = 0
        while time.monotonic() < deadline:
            operation = OPERATIONS[turn % len(OPERATIONS)]
            turn += 1
            try:
                self.run_one(operation)
                self.done[operation] += 1
            except BaseException:  # noqa: BLE001 - reported by the main thread
                self.errors.append(f"{operation}: {traceback.format_exc()}")


def test_threads_mixing_all_six_functions(tmp_path):
    workers = [Worker(i, tmp_path) for i in range(WORKERS)]
    start = threading.Barrier(WORKERS)
    deadline = time.monotonic() + DURATION_S
    threads = [threading.Thread(target=w.loop, args=(deadline, start)) for w in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=DURATION_S + 60)
    assert not any(t.is_alive() for t in threads), "a worker thread hangs"

    errors = [e for w in workers for e in w.errors]
    assert not errors, "\n".join(errors[:5])
    for i, w in enumerate(workers):
        assert set(w.done) == set(OPERATIONS), f"worker {i} only ran {dict(w.done)}"
    salts = [s for w in workers for s in w.salts]
    assert len(set(salts)) == len(salts), "two containers got the same salt"

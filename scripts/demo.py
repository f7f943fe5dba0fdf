"""A short tour of talvik: hash and verify a password, encrypt bytes, stream a file."""

import os
import tempfile
import time

import talvik

password = "correct horse battery staple"

start = time.perf_counter()
stored = talvik.hash_password(password, cost=10)
elapsed_ms = (time.perf_counter() - start) * 1000
print(f"hash (cost 10, {elapsed_ms:.1f} ms): {stored[:60]}...")
salt = talvik.extract_salt(stored)
print("verify right password:", talvik.hash_password(password, cost=10, salt=salt) == stored)
print("verify other password:", talvik.hash_password("Tr0ub4dor&3", cost=10, salt=salt) == stored)

secret = b"meet me at the old mill at midnight"
container = talvik.encrypt_bytes(secret, password, cost=8)
print(f"container: {len(container)} bytes, magic {container[:8]!r}")
assert talvik.decrypt_bytes(container, password) == secret
try:
    talvik.decrypt_bytes(container, "not the password")
except ValueError as exc:
    print("wrong password:", exc)

with tempfile.TemporaryDirectory() as tmp:
    plain, sealed, opened = (os.path.join(tmp, n) for n in ("plain.bin", "sealed.tlv", "opened.bin"))
    data = os.urandom(24 * 1024 * 1024 + 123)
    with open(plain, "wb") as f:
        f.write(data)
    start = time.perf_counter()
    talvik.encrypt_file(plain, sealed, password, cost=8, threads=0)
    talvik.decrypt_file(sealed, opened, password, threads=0)
    elapsed = time.perf_counter() - start
    with open(opened, "rb") as f:
        same = f.read() == data
    print(f"file round trip of {len(data) / 2**20:.1f} MiB in {elapsed:.2f} s: identical={same}")

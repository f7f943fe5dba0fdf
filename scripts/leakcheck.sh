#!/usr/bin/env bash
# Runs a Python script that calls all six functions of _talvik and of talvik._unlocked (successes
# and every kind of failure), and _unlocked's watched calls and file jobs, under valgrind's
# memcheck, and reports every leak and memory error whose stack passes through either module or
# the talvik core. The interpreter's own allocations are not counted.
#
#   ./scripts/leakcheck.sh
#
# Exits non-zero when anything is attributable to the module. The full valgrind log is kept in
# build/leakcheck/valgrind.log.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

say() { printf 'leakcheck: %s\n' "$*" >&2; }

source "$ROOT/scripts/apt.sh"
ensure_apt_packages valgrind
source "$ROOT/scripts/setup.sh"

OUT=build/leakcheck
mkdir -p "$OUT"
SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT

cat >"$SCRATCH/calls.py" <<'EOF'
import os
import sys

import _talvik
from talvik import _errors, _unlocked

scratch = sys.argv[1]
plain, enc, out = (os.path.join(scratch, n) for n in ("plain", "enc", "out"))
with open(plain, "wb") as f:
    f.write(bytes(range(256)) * 40)


def failing(fn, *args):
    try:
        fn(*args)
    except (RuntimeError, ValueError, MemoryError, UnicodeDecodeError, OSError):
        return
    raise SystemExit(f"{fn.__name__}{args[:1]} did not fail")


# _unlocked runs the same calls with the interpreter lock released; its results above 64 KiB are
# made with the lock taken back for the allocation, smaller ones are staged and copied.
for module, round_ in [(m, r) for r in range(3) for m in (_talvik, _unlocked)]:
    h = module.hash_password("pw" * 50, round_, "salt")
    assert module.hash_password("pw" * 50, round_, module.extract_salt(h)) == h
    module.hash_password("pw", 1)
    failing(module.hash_password, "pw", 31)
    failing(module.hash_password, "pw", 0, b"\xff")  # not UTF-8: the result cannot be decoded
    failing(module.hash_password, "pw", 0, 123)  # a salt that is not text
    failing(module.extract_salt, "no dollar")
    failing(module.extract_salt, "$" + "a" * 300 + "$")

    for data in (bytes(range(256)) * 9, bytes(range(256)) * 300):
        container = module.encrypt_bytes(data, "pw", 1)
        assert module.decrypt_bytes(container, "pw") == data
        failing(module.decrypt_bytes, container, "wrong")
    failing(module.decrypt_bytes, container[:25], "pw")
    failing(module.decrypt_bytes, b"", "pw")
    failing(module.encrypt_bytes, data, "pw", 31)

    module.encrypt_file(plain, enc, "pw", 1, 3, 1)
    module.decrypt_file(enc, out, "pw", 2, 1)
    with open(out, "rb") as f, open(plain, "rb") as g:
        assert f.read() == g.read()
    failing(module.decrypt_file, enc, out, "wrong")
    failing(module.decrypt_file, plain, out, "pw")
    failing(module.encrypt_file, os.path.join(scratch, "missing"), out, "pw", 0)
    failing(module.encrypt_file, plain, "/dev/full", "pw", 0)
    failing(module.decrypt_file, enc, "/dev/full", "pw")
    failing(module.encrypt_file, plain, plain, "pw", 0)

# _unlocked's watched calls: a poll that runs, and one whose exception stops the call; the file
# job with each kind of outcome.
class Stop(Exception):
    pass


def stop(done, total):
    raise Stop(done)


def stopped(call):
    try:
        call()
    except Stop:
        return
    raise SystemExit("an exception from poll did not stop the call")


seen = []
_unlocked.hash_password("pw", 6, "salt", poll=lambda done, total: seen.append(done))
_unlocked.encrypt_bytes(bytes(1 << 20), "pw", 2, poll=lambda done, total: seen.append(total))
stopped(lambda: _unlocked.hash_password("pw", 10, "salt", poll=stop))
stopped(lambda: _unlocked.encrypt_bytes(bytes(1 << 20), "pw", 10, poll=stop))
names = {"source_name": "in", "destination_name": "out"}
fifo = os.path.join(scratch, "fifo")
os.mkfifo(fifo)  # with no writer: the job waits for one until poll stops it
_unlocked.encrypt_job(plain.encode(), enc.encode(), "pw", 1, 2, 1, poll=lambda d, t: None, **names)
with open(enc, "rb", buffering=0) as f:
    header = f.read(8)  # cut short: the job reads no further
for call, kind in [
    (lambda: _unlocked.decrypt_job(enc.encode(), out.encode(), "pw", 2, 1, sync=True, **names),
     None),
    (lambda: _unlocked.decrypt_job(enc.encode(), b"/dev/full", "pw", 1, 1, **names), OSError),
    (lambda: _unlocked.encrypt_job(b"/missing/x", out.encode(), "pw", 0, 1, 1, **names), OSError),
    (lambda: _unlocked.decrypt_job(enc.encode(), out.encode(), "wrong", 1, 1, **names), ValueError),
    (lambda: _unlocked.decrypt_job(enc.encode(), out.encode(), "pw", 1, 1, header=header, **names),
     _errors.MalformedContainer),
    (lambda: _unlocked.encrypt_job(plain.encode(), plain.encode(), "pw", 0, 1, 1, **names),
     _errors.SameFile),
    (lambda: _unlocked.encrypt_job(plain.encode(), out.encode(), "p" * 40000, 0, 1, 1, **names),
     _errors.UnrecordableVerifier),
    (lambda: _unlocked.encrypt_job(fifo.encode(), out.encode(), "pw", 0, 1, 1, poll=stop,
                                   **names), Stop),
]:
    try:
        call()
    except Exception as exc:
        if kind is None or not isinstance(exc, kind):
            raise
    else:
        if kind is not None:
            raise SystemExit(f"no {kind.__name__}")
# Not run here: a chunk buffer too large to allocate (valgrind cannot throw from operator new);
# tests/test_leaks.py covers that path.
print("calls done")
EOF

say "running the calls under valgrind"
if ! PYTHONMALLOC=malloc valgrind --tool=memcheck --leak-check=full \
    --show-leak-kinds=definite,indirect,possible --num-callers=500 \
    --log-file="$OUT/valgrind.log" "$TALVIK_PY" "$SCRATCH/calls.py" "$SCRATCH"; then
  say "the script failed under valgrind; see $OUT/valgrind.log"
  exit 1
fi

# Valgrind separates its records with blank lines; keep those whose stack reaches the module. The
# objects that module initialisation makes (its function objects and types, and the modules it
# imports) live as long as the interpreter, since the module has no teardown: they are counted,
# but are not leaks. Stacks are kept whole (--num-callers) so that an import nested several deep
# still shows the initialisation it started from.
"$TALVIK_PY" - "$OUT/valgrind.log" <<'EOF'
import re
import sys

text = open(sys.argv[1]).read()
records = [r for r in re.split(r"\n==\d+== ?\n", text) if r.strip()]
ours = re.compile(r"_talvik|_unlocked|talvik::")
reportable = re.compile(r"are (definitely|indirectly|possibly) lost|Invalid (read|write|free)|"
                        r"uninitialised|Mismatched free|overlap|Syscall param")
found = [r for r in records if reportable.search(r) and ours.search(r)]
at_import = [r for r in found if re.search(r"PyInit__(talvik|unlocked)", r)]
found = [r for r in found if r not in at_import]
summary = re.findall(r"(definitely|indirectly|possibly) lost: ([\d,]+) bytes", text)
print("whole process (interpreter included): " + ", ".join(f"{k} lost {v} bytes" for k, v in summary))
print(f"{len(at_import)} record(s) from module initialisation (kept for the interpreter's life)")
if found:
    print(f"{len(found)} record(s) attributable to the module's calls:\n")
    print("\n\n".join(found))
    sys.exit(1)
print("nothing attributable to the module's calls")
EOF

"""Subinterpreters that share the interpreter lock (the legacy kind, as servers that run each
application in its own subinterpreter make them): every function behaves there as in the main
interpreter, failures included. Isolated ones, with a lock of their own, are refused cleanly."""

import os
import subprocess
import sys
import textwrap

import pytest

HANG_GUARD = 60  # seconds; only a call that deadlocks takes this long
# On 3.11 the binding library readies its state through the main interpreter's thread state, which
# in a subinterpreter waits for the lock that the subinterpreter itself holds: the extension refuses
# to start in one there. Imported in the main interpreter first, it is shared, and works.
REFUSED_FIRST_IN_SUBINTERPRETER = sys.version_info < (3, 12)
REFUSAL_ON_3_11 = "cannot be loaded in a subinterpreter on Python 3.11"

# Every function, with successes and failures, each outcome printed as one line.
CALLS = textwrap.dedent(r'''
    import os, tempfile, threading
    import _talvik, talvik
    from talvik import _unlocked

    where = tempfile.mkdtemp()
    plain = os.path.join(where, "plain")
    with open(plain, "wb") as f:
        f.write(bytes(range(256)) * 4000)
    sealed = talvik.encrypt_bytes(b"data", "pw", 0)

    def soon_set():
        event = threading.Event()
        threading.Timer(0.05, event.set).start()
        return event

    def refuse(done, total):
        raise KeyError("refused")

    def at(name):
        return os.path.join(where, name)

    calls = {
        "hash": lambda: talvik.hash_password("pw", 2, "salt"),
        "hash-bad-cost": lambda: talvik.hash_password("pw", 31),
        "hash-progress-raises": lambda: talvik.hash_password("pw", 24, progress=refuse),
        "hash-cancelled": lambda: talvik.hash_password("pw", 24, cancel=soon_set()),
        "verify": lambda: talvik.verify_password("pw", talvik.hash_password("pw", 1), 1),
        "extract-malformed": lambda: talvik.extract_salt("nohash"),
        "extract-not-utf8": lambda: _talvik.extract_salt(b"$\xff$/$x"),
        "ext-hash-not-utf8-salt": lambda: _talvik.hash_password("pw", 0, b"\xff"),
        "encrypt-bytes": lambda: talvik.decrypt_bytes(talvik.encrypt_bytes(b"d", "pw", 0), "pw"),
        "decrypt-wrong": lambda: talvik.decrypt_bytes(sealed, "other"),
        "decrypt-junk": lambda: talvik.decrypt_bytes(b"junk", "pw"),
        "ext-decrypt-junk": lambda: _talvik.decrypt_bytes(b"junk", "pw"),
        "ext-bad-arguments": lambda: _talvik.encrypt_bytes("text", "pw"),
        "encrypt-file": lambda: talvik.encrypt_file(plain, at("c"), "pw", 0, threads=2),
        "decrypt-file": lambda: talvik.decrypt_file(at("c"), at("p"), "pw", threads=2),
        "same-output": lambda: open(at("p"), "rb").read() == open(plain, "rb").read(),
        "device-full": lambda: talvik.encrypt_file(plain, "/dev/full", "pw", 0),
        "same-file": lambda: talvik.encrypt_file(plain, plain, "pw", 0),
        "malformed-file": lambda: talvik.decrypt_file(plain, at("q"), "pw"),
        "wrong-password-file": lambda: talvik.decrypt_file(at("c"), at("q"), "other"),
        "file-cancelled": lambda: talvik.encrypt_file(plain, at("r"), "pw", 22, cancel=soon_set()),
        "file-progress-raises": lambda: talvik.encrypt_file(plain, at("r"), "pw", 0,
                                                            progress=refuse),
        "missing-input": lambda: talvik.encrypt_file(at("missing"), at("r"), "pw", 0),
        "ext-missing-input": lambda: _talvik.encrypt_file(at("missing"), at("r"), "pw"),
        "ext-decrypt-file-junk": lambda: _talvik.decrypt_file(plain, at("s"), "pw"),
        "job-bad-end": lambda: _unlocked.encrypt_job(1.5, b"x", "pw", 0, 1, 1,
                                                     source_name="a", destination_name="b"),
        "job-bad-replaces": lambda: _unlocked.encrypt_job(b"x", b"y", "pw", 0, 1, 1,
                                                          source_name="a",
                                                          destination_name="b",
                                                          replaces=(1, "x")),
        "read-header": lambda: talvik.read_container_header(at("c")).cost,
        "read-header-closed": lambda: talvik.read_container_header(2 ** 20),
        "read-header-junk": lambda: talvik.read_container_header(plain),
        "open-round-trip": lambda: talvik.open(at("o"), "wb", password="pw", cost=0).close(),
        "left-behind": lambda: sorted(os.listdir(where)),
    }
    for name, call in calls.items():
        try:
            result = call()
            shown = f"ok {result!r}" if not isinstance(result, (str, bytes)) else "ok"
        except BaseException as exc:
            shown = f"{type(exc).__name__}: {exc}".replace(where, "WHERE")
            shown = shown.replace(repr(where)[1:-1], "WHERE")  # as a Windows path shows in a repr
        print(f"{name}: {shown}", flush=True)
''')

MAKE_INTERPRETER = textwrap.dedent(r'''
    import sys
    if sys.version_info >= (3, 13):
        import _interpreters

        def run_in(kind, code):
            interp = _interpreters.create(_interpreters.new_config(kind))
            failure = _interpreters.exec(interp, code)
            if failure is not None:
                print(f"{failure.type.__name__}: {failure.msg}", flush=True)
    else:
        import _xxsubinterpreters

        def run_in(kind, code):
            interp = _xxsubinterpreters.create(isolated=kind == "isolated")
            try:
                _xxsubinterpreters.run_string(interp, code)
            except Exception as exc:
                print(f"{type(exc).__name__}: {exc}", flush=True)
''')


def run_python(code: str) -> str:
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=HANG_GUARD)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("imported_first", [True, False],
                         ids=["imported-in-main-first", "imported-in-subinterpreter-first"])
def test_a_legacy_subinterpreter_behaves_as_the_main_one(imported_first):
    main = run_python(CALLS)
    script = MAKE_INTERPRETER + ("import _talvik, talvik\n" if imported_first else "")
    script += f"run_in('legacy', {CALLS!r})\n"
    shown = run_python(script)
    if REFUSED_FIRST_IN_SUBINTERPRETER and not imported_first:
        assert shown.startswith("RunFailedError: <class 'ImportError'>: ")
        assert REFUSAL_ON_3_11 in shown and shown.count("\n") == 1
    else:
        assert shown == main
    assert "hash-cancelled: Cancelled" in main
    # A full device where the system has one; elsewhere the name is of a missing file.
    full = "OSError" if os.path.exists("/dev/full") else "FileNotFoundError"
    assert f"device-full: {full}" in main


@pytest.mark.parametrize("module", ["_talvik", "talvik"])
def test_an_isolated_subinterpreter_is_refused_cleanly(module):
    script = MAKE_INTERPRETER + f"run_in('isolated', 'import {module}')\nprint('after')\n"
    refused, after = run_python(script).splitlines()
    # 3.12 wraps the subinterpreter's exception: "RunFailedError: <class 'ImportError'>: ...".
    assert refused.startswith(("ImportError: ", "RunFailedError: <class 'ImportError'>: "))
    refusal = REFUSAL_ON_3_11 if REFUSED_FIRST_IN_SUBINTERPRETER else (
        "does not support loading in subinterpreters")
    assert refusal in refused
    assert after == "after"

"""A short tour of talvik: the Python API, then the talvik command on a generated file."""

import filecmp
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

import talvik

PASSWORD = "correct horse battery staple"
WRONG_PASSWORD = "Tr0ub4dor&3"
NEW_PASSWORD = "horse battery staple"
COST = 10
FILE_SIZE = 16 * 1024 * 1024 + 123


def talvik_command() -> list[str]:
    """The installed console script, or the module when the script is not on hand."""
    script = shutil.which("talvik", path=os.path.dirname(sys.executable))
    return [script] if script else [sys.executable, "-m", "talvik"]


def shell(
    args: list[str], workdir: str, stdin: str | None = None, shown_as: str | None = None
) -> subprocess.CompletedProcess[str]:
    """Show a talvik command as a shell line, run it in `workdir` and show its output.

    `shown_as` replaces the arguments in the displayed line (for a long hash string). stderr is
    left to the terminal, so the progress bar shows when the demo runs in one.
    """
    line = "talvik " + (shown_as or shlex.join(args))
    if stdin is not None:
        line = f"echo {shlex.quote(stdin)} | {line}"
    print(f"$ {line}")
    started = time.perf_counter()
    result = subprocess.run(
        talvik_command() + args,
        cwd=workdir,
        input="" if stdin is None else stdin + "\n",
        stdout=subprocess.PIPE,
        text=True,
    )
    for output_line in result.stdout.splitlines():
        if len(output_line) > 60:
            output_line = f"{output_line[:50]}... ({len(output_line)} characters)"
        print(f"  {output_line}")
    print(f"  (exit status {result.returncode}, {time.perf_counter() - started:.2f} s)")
    return result


def expect(condition: bool, what: str) -> None:
    if not condition:
        raise SystemExit(f"demo failed: {what}")


def api_tour() -> None:
    print("== The Python API")
    start = time.perf_counter()
    stored = talvik.hash_password(PASSWORD, cost=COST)
    elapsed_ms = (time.perf_counter() - start) * 1000
    print(f"hash_password(cost {COST}, {elapsed_ms:.0f} ms): {stored[:48]}...")
    print("verify_password, right password:", talvik.verify_password(PASSWORD, stored, cost=COST))
    print("verify_password, other password:", talvik.verify_password(WRONG_PASSWORD, stored, COST))

    secret = b"meet me at the old mill at midnight"
    container = talvik.encrypt_bytes(secret, PASSWORD, cost=8)
    print(f"encrypt_bytes: {len(container)} bytes, magic {container[:8]!r}")
    expect(talvik.decrypt_bytes(container, PASSWORD) == secret, "decrypt_bytes round trip")
    try:
        talvik.decrypt_bytes(container, WRONG_PASSWORD)
    except ValueError as exc:
        print("decrypt_bytes, other password: ValueError:", exc)


def command_line_tour(workdir: str) -> None:
    print(f"\n== The talvik command, in a scratch directory ({FILE_SIZE / 2**20:.1f} MiB file)")
    with open(os.path.join(workdir, "password.txt"), "w") as stream:
        stream.write(PASSWORD + "\n")
    with open(os.path.join(workdir, "plain.bin"), "wb") as stream:
        stream.write(os.urandom(FILE_SIZE))

    password_file = ["--password-file", "password.txt"]
    encrypted = shell(["encrypt", "plain.bin", "sealed.tlv", "--cost", str(COST), *password_file],
                      workdir)
    expect(encrypted.returncode == 0, "encrypt")
    decrypted = shell(["decrypt", "sealed.tlv", "opened.bin", *password_file], workdir)
    expect(decrypted.returncode == 0, "decrypt")
    same = filecmp.cmp(os.path.join(workdir, "plain.bin"), os.path.join(workdir, "opened.bin"),
                       shallow=False)
    print(f"opened.bin is identical to plain.bin: {same}")
    expect(same, "the decrypted file differs from the original")

    kept = shell(["decrypt", "sealed.tlv", "opened.bin", *password_file], workdir)
    expect(kept.returncode == 2, "an existing output is refused without --force, with status 2")
    refused = shell(["decrypt", "sealed.tlv", "opened.bin", "--force"], workdir,
                    stdin=WRONG_PASSWORD)
    expect(refused.returncode == 3, "a wrong password is refused with exit status 3")
    still_same = filecmp.cmp(os.path.join(workdir, "plain.bin"),
                             os.path.join(workdir, "opened.bin"), shallow=False)
    print(f"opened.bin kept its content: {still_same}")
    expect(still_same, "the existing output survives a wrong password")

    with open(os.path.join(workdir, "new-password.txt"), "w") as new_password:
        new_password.write(NEW_PASSWORD + "\n")
    rekeyed = shell(["rekey", "sealed.tlv", *password_file,
                     "--new-password-file", "new-password.txt"], workdir)
    expect(rekeyed.returncode == 0, "rekey")
    reopened = shell(["decrypt", "sealed.tlv", "reopened.bin",
                      "--password-file", "new-password.txt"], workdir)
    expect(reopened.returncode == 0, "decrypt with the new password")
    same = filecmp.cmp(os.path.join(workdir, "plain.bin"), os.path.join(workdir, "reopened.bin"),
                       shallow=False)
    print(f"reopened.bin (new password) is identical to plain.bin: {same}")
    expect(same, "the rekeyed container holds the original")
    old = shell(["decrypt", "sealed.tlv", "-", *password_file], workdir)
    expect(old.returncode == 3, "the old password no longer opens the rekeyed container")

    print("(HASH below is the line that talvik hash printed)")
    hashed = shell(["hash", "--cost", str(COST)], workdir, stdin=PASSWORD)
    expect(hashed.returncode == 0, "hash")
    stored = hashed.stdout.strip()
    verify = ["verify", stored, "--cost", str(COST)]
    shown = f'verify "$HASH" --cost {COST}'
    matched = shell(verify, workdir, stdin=PASSWORD, shown_as=shown)
    expect(matched.returncode == 0, "verify accepts the right password")
    mismatched = shell(verify, workdir, stdin=WRONG_PASSWORD, shown_as=shown)
    expect(mismatched.returncode == 1, "verify rejects another password")

    calibrated = shell(["calibrate", "--target-ms", "50"], workdir)
    expect(calibrated.returncode == 0, "calibrate")


def main() -> None:
    started = time.perf_counter()
    api_tour()
    with tempfile.TemporaryDirectory() as workdir:
        command_line_tour(workdir)
    print(f"\ndemo finished in {time.perf_counter() - started:.1f} s")


if __name__ == "__main__":
    main()

// The docstrings of both extension modules. _talvik's are fixed: talvik._unlocked shows the same
// ones for the same functions.
#pragma once

// The distribution's version, passed by the build from its one definition.
#ifndef TALVIK_VERSION
#error "TALVIK_VERSION must be defined by the build"
#endif

namespace binding {

inline constexpr const char* kModuleDoc = "talvik -- custom password hashing and file encryption library";

inline constexpr const char* kHashPasswordDoc = R"(
Hash a password using the talvik custom algorithm.

Args:
    password: The password string to hash.
    cost:     Work factor; iterations = 2^cost (default 10 = 1024 rounds).
              Recommended range: 8-14.
    salt:     Optional 16-char salt string.  When None a cryptographically
              secure random salt is generated automatically.

Returns:
    Hash string in the format ``$<salt>$/$<hash>``.

Example::

    import talvik
    h = talvik.hash_password("bluebird", cost=10)
    # Verify later:
    salt = talvik.extract_salt(h)
    assert talvik.hash_password("bluebird", cost=10, salt=salt) == h
)";

inline constexpr const char* kExtractSaltDoc = R"(
Extract the salt embedded in a hash string produced by hash_password().

Args:
    hash: Hash string from hash_password().

Returns:
    Salt string (str).

Raises:
    ValueError: If the hash string is malformed.
)";

inline constexpr const char* kEncryptBytesDoc = R"(
Encrypt raw bytes.

Args:
    data:     Plaintext bytes.
    password: Encryption password.
    cost:     Work factor (default 10).

Returns:
    Ciphertext bytes in TALVIK01 format.
)";

inline constexpr const char* kDecryptBytesDoc = R"(
Decrypt bytes produced by encrypt_bytes().

Args:
    data:     Ciphertext bytes.
    password: Decryption password.

Returns:
    Plaintext bytes.

Raises:
    ValueError:   Wrong password.
    RuntimeError: Other decryption errors.
)";

inline constexpr const char* kEncryptFileDoc = R"(
Encrypt a file.  Output is written in TALVIK01 format.

Streams the file in `io_buf_mb`-MiB chunks — memory usage is bounded
regardless of file size, so files larger than RAM are supported.

Args:
    input_file:  Path to the plaintext file.
    output_file: Path for the encrypted output file.
    password:    Encryption password.
    cost:        Key-derivation work factor (default 10, iterations = 2^cost).
    threads:     Worker threads for block cipher passes (default 1).
                 Set to 0 to use all available CPU cores.
    io_buf_mb:   I/O buffer size in MiB (default 4).

Raises:
    RuntimeError: On I/O or encryption error.
)";

inline constexpr const char* kDecryptFileDoc = R"(
Decrypt a file produced by encrypt_file().

Args:
    input_file:  Path to the encrypted file.
    output_file: Path for the decrypted output file.
    password:    Decryption password.
    threads:     Worker threads for block cipher passes (default 1).
                 Set to 0 to use all available CPU cores.
    io_buf_mb:   I/O buffer size in MiB (default 4).

Raises:
    ValueError:   Wrong password.
    RuntimeError: On I/O or decryption error.
)";

inline constexpr const char* kEncryptJobDoc = R"(
Encrypt a source into a TALVIK01 container at a destination, streaming it in chunks.

Args:
    source, destination: bytes, a path that the job opens (and closes); or int, a descriptor
                 that the caller holds, read or written at its position and never closed.
    password:    Encryption password.
    cost:        Key-derivation work factor (2^cost rounds, twice).
    threads:     Worker threads for the cipher (below 1: one per hardware thread).
    io_buf_mb:   Chunk size in MiB (below 1: the default).
    source_name, destination_name: What errors name as the failing side (their filename).
    replaces:    None, or (st_dev, st_ino) of the file that the destination will replace,
                 which is then refused as the source too.
    sync:        Flush the destination to its device before returning.
    poll:        None, or poll(done, total), called every few milliseconds with the payload
                 bytes written and their total (None while unknown).

Raises:
    OSError:     The subclass for the error number of the step that failed, with `filename`
                 naming its side and `step` naming the step ("open_input", "read_input",
                 "sync_input", "open_output", "write_output", "sync_output", "close_output").
    talvik.SameFile: The source is the destination, or the file it replaces.
    talvik.UnrecordableVerifier: The password's verifier does not fit the header at this cost.
    talvik.Cancelled: The job was cancelled, not by an exception from poll.
    ValueError:  A cost that names no rounds (cost mod 32 == 31).
)";

inline constexpr const char* kDecryptJobDoc = R"(
Decrypt a TALVIK01 container from a source into a destination, streaming it in chunks.

Args:
    source, destination, password, threads, io_buf_mb, source_name, destination_name,
    replaces, sync, poll: As for encrypt_job().
    header:      None, or the container header already read from the source, which then
                 continues at the payload.

Raises:
    talvik.WrongPassword: Nothing is written to the destination.
    talvik.MalformedContainer: The source does not begin with a complete, usable TALVIK01 header.
    OSError, talvik.SameFile, talvik.Cancelled: As for encrypt_job().
)";

inline constexpr const char* kReadSomeDoc = R"(
Read whatever has arrived at a descriptor the caller holds, up to `size` bytes, at its position.

A stream is waited for with the interpreter lock released, watched as the jobs are: poll() is
called every few milliseconds while it waits, and what it raises ends the wait.

Returns:
    The bytes read; b"" at the end of the input.

Raises:
    OSError: As for encrypt_job(), with `step` "read_input".
)";

}  // namespace binding

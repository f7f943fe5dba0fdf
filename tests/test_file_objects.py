"""The file functions with file objects whose descriptor is not where their data is: they are
read and written through their methods, so the bytes that arrive are the right ones."""

import bz2
import gzip
import io
import lzma
import os
import socket
import ssl
import subprocess
import sys
import threading

import pytest

import talvik

COST = 2
PW = "bluebird"
DATA = os.urandom(300_000)

COMPRESSORS = [gzip, bz2, lzma]


@pytest.mark.parametrize("compressor", COMPRESSORS, ids=lambda m: m.__name__)
def test_compressed_files_as_input_and_output(tmp_path, compressor):
    plain, sealed, back = tmp_path / "plain", tmp_path / "sealed.z", tmp_path / "back"
    plain.write_bytes(DATA)
    with compressor.open(sealed, "wb") as out:
        talvik.encrypt_file(plain, out, PW, cost=COST)
    with compressor.open(sealed, "rb") as sealed_in:
        assert talvik.decrypt_bytes(sealed_in.read(), PW) == DATA
    with compressor.open(sealed, "rb") as sealed_in:
        talvik.decrypt_file(sealed_in, back, PW)
    assert back.read_bytes() == DATA
    packed = tmp_path / "plain.z"
    with compressor.open(packed, "wb") as out:
        out.write(DATA)
    with compressor.open(packed, "rb") as packed_in:
        talvik.encrypt_file(packed_in, sealed, PW, cost=COST)  # the plaintext, not its packing
    assert talvik.decrypt_bytes(sealed.read_bytes(), PW) == DATA


def test_bytesio_both_ways():
    sealed = io.BytesIO()
    talvik.encrypt_file(io.BytesIO(DATA), sealed, PW, cost=COST)
    back = io.BytesIO()
    talvik.decrypt_file(io.BytesIO(sealed.getvalue()), back, PW)
    assert back.getvalue() == DATA


def test_socket_makefile_carries_the_container():
    left, right = socket.socketpair()
    received = bytearray()

    def receive() -> None:
        with right, right.makefile("rb") as incoming:
            received.extend(incoming.read())

    receiver = threading.Thread(target=receive)
    receiver.start()
    with left, left.makefile("wb") as outgoing:
        talvik.encrypt_file(io.BytesIO(DATA), outgoing, PW, cost=COST)
    receiver.join()
    assert talvik.decrypt_bytes(bytes(received), PW) == DATA


def test_a_buffered_pipe_reader_gives_what_it_read_ahead(tmp_path):
    read_end, write_end = os.pipe()

    def write() -> None:  # from a thread: a pipe may hold less than this (4 KiB on Windows)
        with open(write_end, "wb") as writer:
            writer.write(b"secretpw\n" + DATA[:50_000])

    writer = threading.Thread(target=write)
    writer.start()
    with open(read_end, "rb") as reader:
        assert reader.readline() == b"secretpw\n"  # reads ahead past the line
        talvik.encrypt_file(reader, tmp_path / "out.tlv", PW, cost=COST)
    writer.join()
    assert talvik.decrypt_bytes((tmp_path / "out.tlv").read_bytes(), PW) == DATA[:50_000]


def test_a_wrong_password_or_no_container_writes_nothing(tmp_path):
    sealed = talvik.encrypt_bytes(DATA[:5000], PW, COST)
    with pytest.raises(talvik.WrongPassword, match="^Wrong password$"):
        talvik.decrypt_file(io.BytesIO(sealed), tmp_path / "out", "wrong")
    with pytest.raises(talvik.MalformedContainer):
        talvik.decrypt_file(io.BytesIO(b"not a container" * 99), tmp_path / "out", PW)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    ("call", "name"),
    [
        (lambda p: talvik.encrypt_file(object(), p, PW, cost=COST), "input_file"),
        (lambda p: talvik.encrypt_file(io.BytesIO(b"x"), object(), PW, cost=COST), "output_file"),
        (lambda p: talvik.encrypt_file(io.StringIO("x"), p, PW, cost=COST), "input_file"),
        (lambda p: talvik.decrypt_file(_WriteOnly(), p, PW), "input_file"),
    ],
    ids=["object-in", "object-out", "text-in", "write-only-in"],
)
def test_objects_that_cannot_be_used_are_refused_by_name_before_work(tmp_path, call, name):
    with pytest.raises(TypeError, match=name):
        call(tmp_path / "out")
    assert os.listdir(tmp_path) == []


class _WriteOnly:
    def write(self, data: bytes) -> int:
        return len(data)


def _self_signed_certificate(directory) -> tuple[str, str]:
    key, cert = str(directory / "key.pem"), str(directory / "cert.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
         cert, "-days", "1", "-subj", "/CN=localhost"],
        check=True, capture_output=True, timeout=60,
    )
    return key, cert


@pytest.mark.needs_command("openssl")
def test_through_tls_the_peer_receives_the_plaintext_inside_tls(tmp_path):
    """Bytes written under the TLS layer would break the peer's records (as a wrong version)."""
    key, cert = _self_signed_certificate(tmp_path)
    server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_context.load_cert_chain(cert, key)
    client_context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    client_context.load_verify_locations(cert)
    listener = socket.create_server(("127.0.0.1", 0))
    received = bytearray()

    def serve() -> None:
        connection, _ = listener.accept()
        with server_context.wrap_socket(connection, server_side=True) as tls:
            while len(received) < len(DATA) and (chunk := tls.recv(65536)):
                received.extend(chunk)

    server = threading.Thread(target=serve)
    server.start()
    sealed = talvik.encrypt_bytes(DATA, PW, COST)
    raw = socket.create_connection(listener.getsockname(), timeout=60)
    with client_context.wrap_socket(raw, server_hostname="localhost") as tls:
        with tls.makefile("wb") as outgoing:
            talvik.decrypt_file(io.BytesIO(sealed), outgoing, PW)
        server.join(60)
    listener.close()
    assert bytes(received) == DATA


READ_AHEAD_SCRIPT = """
import sys, talvik
password = sys.stdin.{layer}readline().strip()
talvik.encrypt_file("-", sys.argv[1], password, cost=2)
"""


@pytest.mark.parametrize("layer", ["", "buffer."], ids=["text-layer", "buffer"])
def test_what_stdin_read_ahead_is_encrypted_first(tmp_path, layer):
    data = bytes(range(32, 127)) * 1053  # text, so that the text layer may decode it
    script = READ_AHEAD_SCRIPT.format(layer=layer)
    subprocess.run(
        [sys.executable, "-c", script, str(tmp_path / "out.tlv")],
        input=b"secretpw\n" + data, check=True, timeout=120,
    )
    assert talvik.decrypt_bytes((tmp_path / "out.tlv").read_bytes(), "secretpw") == data

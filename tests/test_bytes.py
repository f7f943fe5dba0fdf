"""encrypt_bytes / decrypt_bytes from Python: round trips, the container's fields, and every
error with its exact type and message."""

import os
import subprocess
import sys

import pytest

import _talvik

PASSWORD = "correct horse"
HEADER_FIXED = 30  # magic, salt length, 16 salt bytes, cost, verifier length
DECRYPT_FAILED = "decrypt_bytes() failed (code -1)"
ENCRYPT_FAILED = "encrypt_bytes() failed (code -1)"


def payload(n: int) -> bytes:
    """Bytes of every value, NUL included, in an order that does not repeat every 256 bytes."""
    return bytes((i * 167 + i // 256) % 256 for i in range(n))


def salt_of(container: bytes) -> str:
    salt_len = int.from_bytes(container[8:10], "little")
    return container[10 : 10 + salt_len].decode("latin-1")


def cost_field(container: bytes) -> int:
    return int.from_bytes(container[26:28], "little")


def verifier_of(container: bytes) -> bytes:
    v = int.from_bytes(container[28:30], "little")
    return container[30 : 30 + v]


def verifier_for(password, container: bytes) -> bytes:
    """The verifier `password` would give under this container's salt and cost."""
    salt, cost = salt_of(container), cost_field(container)
    key = _talvik.hash_password(password, cost, salt)
    return _talvik.hash_password(key, cost, salt).encode("latin-1")


@pytest.fixture(scope="module")
def small_container() -> bytes:
    return _talvik.encrypt_bytes(payload(100), PASSWORD, 0)


@pytest.mark.parametrize(
    "length",
    [0, 1, 8, 9, 1023, 1024, 1025, 2048, 3 * 1024 * 1024 + 17],
    ids=lambda n: f"len{n}",
)
def test_round_trip_keeps_every_byte(length):
    data = payload(length)
    container = _talvik.encrypt_bytes(data, PASSWORD, 0)
    assert type(container) is bytes
    assert len(container) == HEADER_FIXED + len(verifier_of(container)) + length
    plain = _talvik.decrypt_bytes(container, PASSWORD)
    assert type(plain) is bytes
    assert plain == data


@pytest.mark.parametrize("cost", [0, 1, 5, 8, 32, -32], ids=lambda c: f"cost{c}")
def test_round_trip_at_costs_that_hash(cost):
    data = b"\x00secret\x00" * 300
    container = _talvik.encrypt_bytes(data, PASSWORD, cost)
    assert cost_field(container) == cost & 0xFFFF
    assert _talvik.decrypt_bytes(container, PASSWORD) == data


def test_container_fields():
    container = _talvik.encrypt_bytes(b"abc", PASSWORD, 3)
    assert container[:8] == b"TALVIK01"
    assert container[8:10] == b"\x10\x00"
    salt = salt_of(container)
    assert len(salt) == 16 and salt[0].isalpha() and "$" not in salt
    assert cost_field(container) == 3
    assert verifier_of(container) == verifier_for(PASSWORD, container)


def test_each_call_makes_a_new_container():
    data = payload(5000)
    first = _talvik.encrypt_bytes(data, PASSWORD, 0)
    second = _talvik.encrypt_bytes(data, PASSWORD, 0)
    assert first != second
    assert salt_of(first) != salt_of(second)
    assert _talvik.decrypt_bytes(first, PASSWORD) == data
    assert _talvik.decrypt_bytes(second, PASSWORD) == data


@pytest.mark.parametrize(
    ("cost", "stored"),
    [(8, 8), (65546, 10), (-22, 65514)],
    ids=["cost8", "cost65546-stored10", "cost-22-stored65514"],
)
def test_decryption_takes_the_stored_cost(cost, stored):
    data = payload(1500)
    container = _talvik.encrypt_bytes(data, PASSWORD, cost)
    assert cost_field(container) == stored
    assert _talvik.decrypt_bytes(container, PASSWORD) == data


def test_first_salts_of_a_process_carry_counter_values_one_and_two():
    code = (
        "import _talvik\n"
        "a = _talvik.encrypt_bytes(b'', 'pw', 0)\n"
        "b = _talvik.encrypt_bytes(b'', 'pw', 0)\n"
        "print(a[11], a[12], b[11], b[12])\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    # Salt character 1 is counter mod 89 + 37, character 2 is (counter div 256) mod 89 + 37.
    assert out.stdout.split() == ["38", "37", "39", "37"]


@pytest.mark.parametrize("cost", [31, 63, -1], ids=lambda c: f"cost{c}")
def test_cost_whose_hash_fails_raises_runtime_error(cost):
    with pytest.raises(RuntimeError) as info:
        _talvik.encrypt_bytes(b"data", PASSWORD, cost)
    assert str(info.value) == ENCRYPT_FAILED


def test_verifier_too_long_to_record_raises_runtime_error():
    # At cost 0 the verifier is about 2.7 times as long as the password: far over 65,535 bytes.
    with pytest.raises(RuntimeError) as info:
        _talvik.encrypt_bytes(b"data", "p" * 40000, 0)
    assert str(info.value) == ENCRYPT_FAILED


@pytest.mark.parametrize(
    "wrong",
    ["wrong horse", "", "correct horse ", "CORRECT HORSE", "battery staple"],
    ids=["other", "empty", "trailing-space", "upper", "unrelated"],
)
def test_wrong_password_raises_value_error(small_container, wrong):
    # Distinct passwords can hash alike; these must not, or the case would prove nothing.
    assert verifier_for(wrong, small_container) != verifier_of(small_container)
    with pytest.raises(ValueError) as info:
        _talvik.decrypt_bytes(small_container, wrong)
    assert str(info.value) == "Wrong password"


@pytest.mark.parametrize("at", [10, 18, 25], ids=lambda i: f"salt-byte{i - 10}")
def test_altered_salt_is_a_wrong_password(small_container, at):
    altered = bytearray(small_container)
    altered[at] ^= 0x01
    with pytest.raises(ValueError, match="^Wrong password$"):
        _talvik.decrypt_bytes(bytes(altered), PASSWORD)


@pytest.mark.parametrize(
    "data",
    [b"", b"TALVIK0", b"TALVIK01", b"TALVIK01\x10", b"talvik01" + bytes(40), b"hello world" * 20],
    ids=["empty", "7-bytes", "magic-only", "9-bytes", "lower-case-magic", "not-a-container"],
)
def test_non_containers_raise_runtime_error(data):
    with pytest.raises(RuntimeError) as info:
        _talvik.decrypt_bytes(data, PASSWORD)
    assert str(info.value) == DECRYPT_FAILED


def test_every_cut_inside_the_header_raises_runtime_error(small_container):
    header_len = HEADER_FIXED + len(verifier_of(small_container))
    for cut in range(header_len):
        with pytest.raises(RuntimeError) as info:
            _talvik.decrypt_bytes(small_container[:cut], PASSWORD)
        assert str(info.value) == DECRYPT_FAILED, cut
    assert _talvik.decrypt_bytes(small_container[:header_len], PASSWORD) == b""


@pytest.mark.parametrize(
    "data",
    [bytearray(b"data"), "data", memoryview(b"data")],
    ids=["bytearray", "str", "memoryview"],
)
def test_data_must_be_bytes(small_container, data):
    with pytest.raises(TypeError):
        _talvik.encrypt_bytes(data, PASSWORD, 0)
    with pytest.raises(TypeError):
        _talvik.decrypt_bytes(data, PASSWORD)


@pytest.mark.parametrize(
    "kwargs",
    [{"password": 5}, {"password": None}, {"cost": 1.0}, {"cost": 2**31}, {"cost": "1"}],
    ids=["int-password", "none-password", "float-cost", "cost-out-of-range", "str-cost"],
)
def test_ill_typed_arguments_raise_type_error(kwargs):
    args = {"data": b"data", "password": PASSWORD, "cost": 0} | kwargs
    with pytest.raises(TypeError):
        _talvik.encrypt_bytes(**args)


@pytest.mark.parametrize(
    ("made_with", "opened_with"),
    [
        ("pässwörd ✓", "pässwörd ✓".encode()),
        ("pässwörd ✓".encode(), "pässwörd ✓"),
        ("abc", "abc\x00anything after"),
        ("abc", b"abc\x00\xff"),
        ("abc\x00one", "abc\x00two"),
    ],
    ids=["str-then-bytes", "bytes-then-str", "str-nul", "bytes-nul", "both-nul"],
)
def test_same_password_in_other_forms(made_with, opened_with):
    data = payload(2000)
    container = _talvik.encrypt_bytes(data, made_with, 0)
    assert _talvik.decrypt_bytes(container, opened_with) == data


def test_signatures(signature_spellings):
    assert _talvik.encrypt_bytes.__doc__.partition("\n")[0] in signature_spellings(
        "encrypt_bytes(data: bytes, password: str, cost: int = 10) -> bytes"
    )
    assert _talvik.decrypt_bytes.__doc__.startswith(
        "decrypt_bytes(data: bytes, password: str) -> bytes\n"
    )


def test_input_is_left_untouched():
    data = payload(4096)
    copy = bytes(bytearray(data))
    container = _talvik.encrypt_bytes(data, PASSWORD, 0)
    container_copy = bytes(bytearray(container))
    _talvik.decrypt_bytes(container, PASSWORD)
    assert data == copy
    assert container == container_copy


def test_large_round_trip_through_fresh_memory():
    # Large results are written straight into the bytes object; make sure nothing is lost there.
    data = os.urandom(40 * 1024 * 1024 + 3)
    assert _talvik.decrypt_bytes(_talvik.encrypt_bytes(data, PASSWORD, 0), PASSWORD) == data

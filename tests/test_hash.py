"""hash_password from Python: defaults, salts of every kind, cost handling and errors."""

import string

import pytest

from _talvik import extract_salt, hash_password

SALT = "d&%D<(xdZS?6-sjV"
SALT_ALPHABET = string.ascii_lowercase + string.ascii_uppercase


def salt_of(h: str) -> str:
    return extract_salt(h)


def assert_generated_salt(salt: str) -> None:
    assert len(salt) == 16
    assert salt[0] in SALT_ALPHABET
    assert all(37 <= ord(c) <= 125 for c in salt[1:]), salt


# ---- defaults and the verification round trip ---------------------------------------------------


def test_password_alone_uses_cost_10_and_a_fresh_salt():
    first, second = hash_password("bluebird"), hash_password("bluebird")
    assert first != second
    for h in (first, second):
        assert h.startswith("$") and h[17:20] == "$/$"
        assert_generated_salt(salt_of(h))
        assert "$" not in h[20:]  # short form
    salt = salt_of(first)
    assert hash_password("bluebird", 10, salt) == first
    assert hash_password("bluebird", 9, salt) != first
    assert hash_password("bluebird", 11, salt) != first


@pytest.mark.parametrize(
    "call",
    [
        lambda p, s: hash_password(p, 10, s),
        lambda p, s: hash_password(p, 10, salt=s),
        lambda p, s: hash_password(p, cost=10, salt=s),
        lambda p, s: hash_password(password=p, salt=s),
        lambda p, s: hash_password(salt=s, cost=10, password=p),
    ],
    ids=["positional", "salt-keyword", "cost-and-salt-keywords", "default-cost", "all-keywords"],
)
def test_extracted_salt_reproduces_the_hash(call):
    h = hash_password("bluebird")
    assert call("bluebird", extract_salt(h)) == h


@pytest.mark.parametrize(
    "password, cost",
    [("bluebird!", 10), ("bluebir", 10), ("bluebird", 0), ("bluebird", 2), ("bluebird", 9)],
    ids=["longer-password", "shorter-password", "cost-0", "cost-2", "cost-9"],
)
def test_another_password_or_cost_gives_another_hash(password, cost):
    # Passwords of another length: equal lengths may collide by design (see the last test).
    h = hash_password("bluebird", 10)
    assert hash_password(password, cost, extract_salt(h)) != h


def test_none_salt_is_an_omitted_salt():
    first, second = hash_password("pw", 4, None), hash_password("pw", salt=None, cost=4)
    assert first != second
    for h in (first, second):
        assert_generated_salt(salt_of(h))
        assert hash_password("pw", 4, salt_of(h)) == h


def test_empty_salt_is_a_salt():
    h = hash_password("pw", 4, "")
    assert h.startswith("$$/$")
    assert hash_password("pw", 4, "") == h
    assert hash_password("pw", 4, b"") == h
    assert extract_salt(h) == ""
    assert hash_password("pw", 4, extract_salt(h)) == h


# ---- salts ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text", ["abc", "s\u00e9l\u20ac", SALT], ids=["ascii", "non-ascii", "generated-shape"]
)
def test_bytes_bytearray_and_str_salts_hash_alike(text):
    encoded = text.encode()
    by_str = hash_password("pw", 3, text)
    assert hash_password("pw", 3, encoded) == by_str
    assert hash_password("pw", 3, bytearray(encoded)) == by_str
    assert by_str.startswith("$" + text + "$/$")


class StrSalt(str):
    pass


class BytesSalt(bytes):
    pass


def test_subclasses_of_str_and_bytes_are_salts():
    h = hash_password("pw", 3, "abc")
    assert hash_password("pw", 3, StrSalt("abc")) == h
    assert hash_password("pw", 3, BytesSalt(b"abc")) == h


@pytest.mark.parametrize(
    "salt, type_text",
    [(123, "<class 'int'>"), ([1, 2], "<class 'list'>"), (1.5, "<class 'float'>"),
     (object(), "<class 'object'>")],
    ids=["int", "list", "float", "object"],
)
def test_a_salt_of_another_type_is_a_cast_failure(salt, type_text):
    with pytest.raises(RuntimeError) as info:
        hash_password("pw", 3, salt)
    assert str(info.value).startswith("Unable to cast Python instance of type " + type_text)


@pytest.mark.parametrize("length", [1, 2, 15, 17, 255, 1000])
def test_salts_of_any_length_are_used_whole(length):
    salt = "".join(chr(37 + i % 80) for i in range(length))
    h = hash_password("pw", 2, salt)
    assert h.startswith("$" + salt + "$/$")
    assert hash_password("pw", 2, salt) == h


def test_non_utf8_bytes_salt_makes_an_undecodable_hash():
    with pytest.raises(UnicodeDecodeError):
        hash_password("pw", 2, b"\xff\xfe")


# ---- passwords --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "password",
    ["p\u00e4ss w\u00f6rd \u20ac", "\u00e9", "\U0001f511key"],
    ids=["latin", "e-acute", "emoji"],
)
def test_str_password_is_hashed_as_its_utf8_bytes(password):
    assert hash_password(password, 3, SALT) == hash_password(password.encode(), 3, SALT)


@pytest.mark.parametrize(
    "password, salt, cut_password, cut_salt",
    [
        ("pass\0word", SALT, "pass", SALT),
        (b"pass\0word", SALT, "pass", SALT),
        ("pw", "sa\0lt", "pw", "sa"),
        ("pw", b"sa\0lt", "pw", "sa"),
        ("pw", bytearray(b"sa\0lt"), "pw", "sa"),
        ("pw", "\0salt", "pw", ""),
    ],
    ids=["str-password", "bytes-password", "str-salt", "bytes-salt", "bytearray-salt",
         "salt-starting-with-nul"],
)
def test_text_ends_at_an_embedded_nul(password, salt, cut_password, cut_salt):
    h = hash_password(password, 3, salt)
    assert h == hash_password(cut_password, 3, cut_salt)
    assert h.startswith("$" + cut_salt + "$/$")


def test_empty_password_is_hashed_like_any_other():
    h = hash_password("", 3, SALT)
    assert h.startswith("$" + SALT + "$/$")
    assert h != hash_password("x", 3, SALT)


# ---- cost ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "cost, same_as", [(32, 0), (33, 1), (True, 1), (False, 0), (-32, 0), (-2**31, 0)],
    ids=["32", "33", "True", "False", "-32", "int32-min"],
)
def test_cost_is_taken_modulo_32(cost, same_as):
    assert hash_password("pw", cost, SALT) == hash_password("pw", same_as, SALT)


@pytest.mark.parametrize("cost", [31, -1, 63, -33, 2**31 - 1])
def test_cost_31_modulo_32_returns_null(cost):
    with pytest.raises(RuntimeError, match=r"^hash_password\(\) returned NULL$"):
        hash_password("pw", cost, SALT)


@pytest.mark.parametrize(
    "args",
    [
        ("pw", 10.0), ("pw", "10"), ("pw", 2**31), ("pw", -2**31 - 1), ("pw", None),
        (None,), (123,), (),
    ],
    ids=["float-cost", "str-cost", "cost-above-int32", "cost-below-int32", "none-cost",
         "none-password", "int-password", "no-password"],
)
def test_arguments_of_the_wrong_kind_are_type_errors(args):
    with pytest.raises(TypeError, match=r"^hash_password\(\): incompatible function arguments"):
        hash_password(*args)


# ---- a property of the format ------------------------------------------------------------------


@pytest.mark.parametrize("cost", [0, 3, 10])
def test_distinct_passwords_can_share_a_hash(cost):
    # Each mixed byte depends only on its position and its own input byte, and the mixing can map
    # two bytes to the same value: "w" and "x" do here, so the whole computation coincides.
    assert hash_password("pw", cost, SALT) == hash_password("px", cost, SALT)
    assert hash_password("pw", cost, SALT) != hash_password("pz", cost, SALT)


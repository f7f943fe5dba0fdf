import pytest

import _talvik


def test_hash_vectors(known_answers):
    for v in known_answers["hash"]:
        got = _talvik.hash_password(
            bytes.fromhex(v["password_hex"]), v["cost"], bytes.fromhex(v["salt_hex"])
        )
        assert got == v["hash"], (v["cost"], v["salt_hex"])


@pytest.mark.parametrize("index", range(3))
def test_container_vectors_decrypt(known_answers, index):
    v = known_answers["container"][index]
    plain = _talvik.decrypt_bytes(bytes.fromhex(v["container_hex"]), bytes.fromhex(v["password_hex"]))
    assert plain == bytes.fromhex(v["plaintext_hex"])

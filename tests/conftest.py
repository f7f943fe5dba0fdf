import json
import pathlib

import pytest

DATA = pathlib.Path(__file__).parent / "data"


@pytest.fixture(scope="session")
def known_answers() -> dict:
    return json.loads((DATA / "known_answers.json").read_text())

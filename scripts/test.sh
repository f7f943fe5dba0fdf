#!/usr/bin/env bash
# Sets up (see setup.sh) and runs every test: the C++ suite, then pytest. Extra arguments go to pytest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
./build/cpp/talvik_cpp_tests --gtest_brief=1
"$TALVIK_PY" -m pytest -q "$@"

#!/usr/bin/env bash
# Sets up (see setup.sh) and runs every test: the C++ suite, then pytest. Extra arguments go to pytest.
#
#   ./scripts/test.sh [pytest args]               # Python 3.12, in .venv
#   ./scripts/test.sh --python X.Y [pytest args]  # pytest alone, under Python X.Y in .venv-X.Y
#
# The C++ suite does not depend on the interpreter, so it runs only in the first form.
set -euo pipefail
if [ "${1:-}" = --python ]; then
  [ $# -ge 2 ] || { echo "usage: $0 [--python X.Y] [pytest args]" >&2; exit 2; }
  export TALVIK_PYTHON_VERSION=$2
  shift 2
  source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
else
  source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
  ./build/cpp/talvik_cpp_tests --gtest_brief=1
fi
"$TALVIK_PY" -m pytest -q "$@"

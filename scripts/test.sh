#!/usr/bin/env bash
# Sets up (see setup.sh) and runs every test: the C++ suite, then pytest. Extra arguments go to pytest.
#
#   ./scripts/test.sh [pytest args]               # Python 3.12, in .venv
#   ./scripts/test.sh --python X.Y [pytest args]  # pytest alone, under Python X.Y in .venv-X.Y
#   ./scripts/test.sh --pybind11 3 [pytest args]  # pytest alone, Python 3.12 with both extensions
#                                                 # built by pybind11 3.x, in .venv-pybind11-3
#
# The C++ suite depends on neither the interpreter nor the binding library, so it runs only in the
# first form.
set -euo pipefail
usage() { echo "usage: $0 [--python X.Y | --pybind11 MAJOR] [pytest args]" >&2; exit 2; }
case "${1:-}" in
  --python) [ $# -ge 2 ] || usage; export TALVIK_PYTHON_VERSION=$2; shift 2 ;;
  --pybind11) [ $# -ge 2 ] || usage; export TALVIK_PYBIND11=$2; shift 2 ;;
  *) cpp_suite=1 ;;
esac
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
[ -z "${cpp_suite:-}" ] || ./build/cpp/talvik_cpp_tests --gtest_brief=1
"$TALVIK_PY" -m pytest -q "$@"

#!/usr/bin/env bash
# Sets up (see setup.sh) and runs the demonstration.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
"$TALVIK_PY" scripts/demo.py

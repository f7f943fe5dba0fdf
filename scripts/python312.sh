# Sourced by the scripts: finds a Python 3.12 interpreter.
# find_python312: prints the path of the first Python 3.12 among $PYTHON, python3.12 on PATH and
# pyenv's versions (newest first); returns non-zero when there is none.
is_py312() { [ -n "$1" ] && "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1; }

find_python312() {
  local candidate
  for candidate in "${PYTHON:-}" python3.12; do
    if is_py312 "$candidate"; then command -v "$candidate" 2>/dev/null || echo "$candidate"; return 0; fi
  done
  local roots=()
  command -v pyenv >/dev/null 2>&1 && roots+=("$(pyenv root)")
  roots+=("${PYENV_ROOT:-$HOME/.pyenv}")
  for root in "${roots[@]}"; do
    for candidate in $(ls -d "$root"/versions/3.12.*/bin/python3.12 2>/dev/null | sort -V -r); do
      if is_py312 "$candidate"; then echo "$candidate"; return 0; fi
    done
  done
  return 1
}

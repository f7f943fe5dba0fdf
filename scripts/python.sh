# Sourced by the scripts: finds a Python interpreter of a given version (3.12, 3.13, ...).
# is_python X.Y PATH: whether PATH runs Python X.Y.
# find_python X.Y: prints the path of the first Python X.Y among $PYTHON, pythonX.Y on PATH and
# pyenv's versions (newest first); returns non-zero when there is none.
is_python() {
  [ -n "$2" ] && "$2" -c 'import sys; sys.exit(".".join(map(str, sys.version_info[:2])) != sys.argv[1])' \
    "$1" >/dev/null 2>&1
}

find_python() {
  local version=$1 candidate root
  for candidate in "${PYTHON:-}" "python$version"; do
    if is_python "$version" "$candidate"; then command -v "$candidate" 2>/dev/null || echo "$candidate"; return 0; fi
  done
  local roots=()
  command -v pyenv >/dev/null 2>&1 && roots+=("$(pyenv root)")
  roots+=("${PYENV_ROOT:-$HOME/.pyenv}")
  for root in "${roots[@]}"; do
    for candidate in $(ls -d "$root/versions/$version".*/bin/"python$version" 2>/dev/null | sort -V -r); do
      if is_python "$version" "$candidate"; then echo "$candidate"; return 0; fi
    done
  done
  return 1
}

# Sourced by the other scripts: sets PY to the interpreter that builds, tests and runs the
# module. TARNWICK_PYTHON names another interpreter; otherwise the project's own virtual
# environment in .venv is used, made from the python3 on the PATH the first time it is needed.
repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -n "${TARNWICK_PYTHON:-}" ]; then
  PY=$TARNWICK_PYTHON
  if ! "$PY" -c 'import sys' 2>/dev/null; then
    echo "tarnwick: TARNWICK_PYTHON=$PY is not a working Python interpreter" >&2
    exit 1
  fi
else
  venv="$repo_root/.venv"
  if [ ! -x "$venv/bin/python" ]; then
    echo "tarnwick: creating the project's virtual environment in $venv" >&2
    if ! python3 -m venv "$venv"; then
      echo "tarnwick: 'python3 -m venv $venv' failed; install venv support (Debian: apt-get install python3-venv) or set TARNWICK_PYTHON" >&2
      exit 1
    fi
  fi
  PY="$venv/bin/python"
fi

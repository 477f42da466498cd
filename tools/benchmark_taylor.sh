#!/usr/bin/env bash
# Side-by-side benchmark of the truncated Taylor engine against daceypy and
# pyaudi, and of order 0 against a NumPy direct sum; prints one table.
# The peers live in venvs under build/ (benchmark only, never dependencies):
# build/peers-py312 sees the zyn packages installed in pyenv's 3.12 (pip install .),
# build/peers-py38 holds pyaudi on CPython 3.8, which it supports.
# Options go to benchmarks/taylor_peers/run.py: --quick (3 repeats),
# --peers-only (checks the peers without our side). OMP_NUM_THREADS defaults to 2.
set -euo pipefail
cd "$(dirname "$0")/.."

latest_python() {
  ls -d "$(pyenv root)/versions/$1".* | sort -V | tail -n 1
}

# Creates the venv $1 from interpreter $2 (extra venv options in $4...) unless
# it exists, then installs the packages $3 unless they import already.
ensure_venv() {
  local venv=$1 python=$2 packages=$3
  shift 3
  [[ -x $venv/bin/python ]] || "$python" -m venv "$@" "$venv"
  local modules=${packages// /, }
  "$venv/bin/python" -c "import $modules" 2>/dev/null \
    || "$venv/bin/pip" install --quiet --disable-pip-version-check $packages
}

ensure_venv build/peers-py312 "$(latest_python 3.12)/bin/python" "daceypy numpy" --system-site-packages
ensure_venv build/peers-py38 "$(latest_python 3.8)/bin/python" "pyaudi numpy"

cd benchmarks/taylor_peers
exec "$OLDPWD/build/peers-py312/bin/python" run.py --python38 "$OLDPWD/build/peers-py38/bin/python" "$@"

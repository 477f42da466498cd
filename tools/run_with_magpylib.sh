#!/usr/bin/env bash
# run_with_magpylib.sh SCRIPT [ARGS...]: runs a benchmark script that compares
# with magpylib in pyenv's 3.12, which needs zyn_tools and the test extra
# (magpylib): pip install '.[test]'. OMP_NUM_THREADS defaults to 2.
set -euo pipefail
cd "$(dirname "$0")/.."

python=$(ls -d "$(pyenv root)/versions/3.12".* | sort -V | tail -n 1)/bin/python
"$python" -c "import magpylib, zyn_tools._taylor" 2>/dev/null || {
  echo "needs zyn_tools and magpylib in $python: pip install '.[test]'" >&2
  exit 1
}
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-2}
exec "$python" "$@"

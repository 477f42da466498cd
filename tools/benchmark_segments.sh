#!/usr/bin/env bash
# Straight segments against magpylib's Polyline: many field points at order 0,
# and a 6-variable tolerance study at order 3; prints figures. Needs zyn_tools
# and the test extra (magpylib) in pyenv's 3.12: pip install '.[test]'.
# OMP_NUM_THREADS defaults to 2.
set -euo pipefail
cd "$(dirname "$0")/.."

python=$(ls -d "$(pyenv root)/versions/3.12".* | sort -V | tail -n 1)/bin/python
"$python" -c "import magpylib, zyn_tools._taylor" 2>/dev/null || {
  echo "needs zyn_tools and magpylib in $python: pip install '.[test]'" >&2
  exit 1
}
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-2}
exec "$python" benchmarks/segments_vs_magpylib.py "$@"

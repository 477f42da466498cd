#!/usr/bin/env bash
# Per (element, field point) pair against simsopt's BiotSavart: B, dB/dX and
# d2B/dX2 of 10 coils x 500 quadrature points at 400 field points, as current
# elements and as exact segments through zyn_tools' public API, and the
# thread cases (a tiny call against a one-thread process, quiet and with a
# CPU hog per core; a large call on one and two threads); prints one table.
# simsopt lives in a venv under build/ (a benchmark oracle only, never a
# dependency); the venv sees pyenv's 3.12 packages, so zyn_tools is the
# installed one (pip install .) unless PYTHONPATH points elsewhere.
# Options go to benchmarks/kernels_vs_simsopt.py: --quick (fewer repeats).
# OMP_NUM_THREADS defaults to 2.
set -euo pipefail
cd "$(dirname "$0")/.."

python=$(ls -d "$(pyenv root)/versions/3.12".* | sort -V | tail -n 1)/bin/python
venv=build/simsopt-py312
[[ -x $venv/bin/python ]] || "$python" -m venv --system-site-packages "$venv"
"$venv/bin/python" -c "import simsopt" 2>/dev/null \
  || "$venv/bin/pip" install --quiet --disable-pip-version-check simsopt
"$venv/bin/python" -c "import zyn_tools._taylor" 2>/dev/null || {
  echo "needs zyn_tools in $python: pip install ." >&2
  exit 1
}
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-2}
exec "$venv/bin/python" benchmarks/kernels_vs_simsopt.py "$@"

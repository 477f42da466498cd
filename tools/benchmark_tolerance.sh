#!/usr/bin/env bash
# Tolerance study of a saddle dipole: moving coils to order 1 and 2 against
# central differences of magpylib and of our order 0; prints one table.
# Every run is a process of its own. --quick: fewer repeats.
set -euo pipefail
exec bash "$(dirname "$0")/run_with_magpylib.sh" benchmarks/tolerance.py "$@"

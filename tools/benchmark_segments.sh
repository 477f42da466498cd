#!/usr/bin/env bash
# Straight segments against magpylib's Polyline: many field points at order 0,
# and a 6-variable tolerance study at order 3; prints figures.
set -euo pipefail
exec bash "$(dirname "$0")/run_with_magpylib.sh" benchmarks/segments_vs_magpylib.py "$@"

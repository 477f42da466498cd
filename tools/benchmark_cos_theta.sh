#!/usr/bin/env bash
# A whole cos-theta dipole's tolerance study in one call, against the same
# study block by block and against magpylib's central differences; prints
# one table. Every case runs in a process of its own. --quick: leaves out
# magpylib's nominal field of the whole magnet.
set -euo pipefail
exec bash "$(dirname "$0")/run_with_magpylib.sh" benchmarks/cos_theta_magnet.py "$@"

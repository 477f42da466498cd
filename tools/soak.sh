#!/usr/bin/env bash
# Every randomized test, C++ and Python, with MULTIPLIER times its cases
# (default 50). ZYN_TEST_SEED moves the first case seed; a failure names the
# seed that replays it. Usage: bash tools/soak.sh [MULTIPLIER]
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install_deps.sh
export ZYN_TEST_MULTIPLIER=${1:-50}

jobs=$(nproc)
cmake -S . -B build/tests -G Ninja -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/tests -j "$jobs"
ctest --test-dir build/tests --output-on-failure -j "$jobs" -R Randomized
python -m pytest -k randomized

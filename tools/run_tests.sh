#!/usr/bin/env bash
# Every test: the C++ tests of the package's own optimized build (the
# product's tests also with its portable inner loop), then the same under
# AddressSanitizer and UndefinedBehaviorSanitizer, clang-format, ruff and
# mypy, the Python tests against the installed package
# (`python -m pytest -n 2 -m "not slow"` is the quick loop), and the
# hostile calls of tools/hostile.py.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)

# The sanitized build needs only the toolchain: it runs while pip fetches
# the Python packages, which leaves the cores idle. Its own process group,
# so that nothing of it outlives a failure here.
bash tools/install_toolchain.sh
mkdir -p build
setsid bash tools/build_sanitized.sh >build/sanitize.log 2>&1 &
sanitized_build=$!
trap 'kill -- -"$sanitized_build" 2>/dev/null || true' EXIT

# The C++ tests are built beside the package, in its build: they run on
# exactly the optimized code that the Python modules hold.
bash tools/install_deps.sh -Cbuild-dir=build/release -Ccmake.define.BUILD_TESTING=ON
ctest --test-dir build/release --output-on-failure -j "$jobs"

wait "$sanitized_build" || { cat build/sanitize.log; exit 1; }
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
python -m ruff check .
# Strict, as configured in pyproject.toml; the stub is checked by the tests.
python -m mypy python/zyn_tools

# One worker per core: each test is its own process's work, and the few
# whose timing matters leave ample margin for a shared core.
python -m pytest -n "$jobs"

# The hostile calls, each in a child with a time and memory limit (about
# 20 s): refusals at once, costs near the result's, Ctrl-C within seconds.
python tools/hostile.py

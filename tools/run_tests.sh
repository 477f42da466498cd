#!/usr/bin/env bash
# Every test: the C++ tests of the package's own optimized build (the
# product's tests also with its portable inner loop), then the same under
# AddressSanitizer and UndefinedBehaviorSanitizer, clang-format, ruff and
# mypy, and the Python tests against the installed package
# (`python -m pytest -n 2 -m "not slow"` is the quick loop).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)

# The C++ tests are built beside the package, in its build: they run on
# exactly the optimized code that the Python modules hold.
bash tools/install_deps.sh -Cbuild-dir=build/release -Ccmake.define.BUILD_TESTING=ON
ctest --test-dir build/release --output-on-failure -j "$jobs"

# -O1: the sanitized tests run far faster than at -O0, and the frame
# pointers keep the reports' stacks whole; Debug keeps the assertions and
# line tables only (-g1) are enough for the reports' file and line.
sanitize="-O1 -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B build/sanitize -G Ninja -DBUILD_TESTING=ON -DZYN_UNITY_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" >/dev/null
# The portable inner loop is left to the optimized leg.
cmake --build build/sanitize -j "$jobs" --target zyn_kernel_tests zyn_product_tests
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/sanitize --output-on-failure -j "$jobs" \
  -E '^zyn_product_tests_scalar'

git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
python -m ruff check .
# Strict, as configured in pyproject.toml; the stub is checked by the tests.
python -m mypy python/zyn_tools

# One worker per core: each test is its own process's work, and the few
# whose timing matters leave ample margin for a shared core.
python -m pytest -n "$jobs"

#!/usr/bin/env bash
# Every test: the C++ kernel tests (plain, the product's tests with its
# portable inner loop, then all under AddressSanitizer and
# UndefinedBehaviorSanitizer), clang-format, ruff and mypy, and the Python
# tests against the installed package (`python -m pytest -m "not slow"` is
# the quick loop).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install_deps.sh

jobs=$(nproc)

# build_and_test DIR TARGET LABEL CMAKE_ARGS...: configures, builds TARGET and
# runs the C++ tests labelled LABEL (every test when LABEL is empty).
build_and_test() {
  local dir=$1 target=$2 label=$3
  shift 3
  cmake -S . -B "$dir" -G Ninja -DBUILD_TESTING=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$target"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" ${label:+-L "$label"}
}

# Line tables only (-g1): failures still name files and lines, and the
# builds take half the time they take with full debug information.
optimized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
build_and_test build/tests all "" "${optimized[@]}"
# The portable product changes one inner loop: only the tests that run it.
build_and_test build/scalar zyn_product_tests product "${optimized[@]}" -DZYN_SCALAR_PRODUCT=ON

# -O1: the sanitized tests run far faster than at -O0, and the frame
# pointers keep the reports' stacks whole; Debug keeps the assertions.
sanitize="-O1 -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
ASAN_OPTIONS=detect_leaks=1 build_and_test build/sanitize all "" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_EXE_LINKER_FLAGS="$sanitize"

git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
python -m ruff check .
# Strict, as configured in pyproject.toml; the stub is checked by the tests.
python -m mypy python/zyn_tools

python -m pytest

#!/usr/bin/env bash
# Every test: the C++ kernel tests (plain, with the product's portable inner
# loop, then under AddressSanitizer and UndefinedBehaviorSanitizer) and the
# Python tests against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install_deps.sh

jobs=$(nproc)

# build_and_test DIR CMAKE_ARGS...: configures, builds and runs the C++ tests.
build_and_test() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DBUILD_TESTING=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

build_and_test build/tests -DCMAKE_BUILD_TYPE=RelWithDebInfo
build_and_test build/scalar -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYN_SCALAR_PRODUCT=ON

sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
ASAN_OPTIONS=detect_leaks=1 build_and_test build/sanitize -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_EXE_LINKER_FLAGS="$sanitize"

git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
python -m ruff check .

python -m pytest

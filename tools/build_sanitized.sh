#!/usr/bin/env bash
# Builds the C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer
# in build/sanitize.
set -euo pipefail
cd "$(dirname "$0")/.."

# -O1: the sanitized code runs far faster than at -O0, and the frame
# pointers keep the reports' stacks whole; Debug keeps the assertions and
# line tables only (-g1) are enough for the reports' file and line. The test
# code itself at -O0: instrumented, it builds in half the time.
sanitize="-O1 -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# The portable inner loop is left to the optimized build.
cmake -S . -B build/sanitize -G Ninja -DBUILD_TESTING=ON -DZYN_SCALAR_PRODUCT_TESTS=OFF \
  -DZYN_TEST_CODE_OPTIMIZATION=-O0 -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1" \
  -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" >/dev/null
cmake --build build/sanitize -j "$(nproc)"

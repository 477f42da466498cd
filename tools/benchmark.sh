#!/usr/bin/env bash
# Builds the kernel optimized (Release, -O3, portable code) and prints the
# benchmark table: each workload with the fast kernel and the straightforward
# method, wall time, peak memory, term products per second, ns per product and
# the speedup over the straightforward method at the same thread count.
# Options go to the benchmark: --threads 1,2 (default), --with-bs3d-reference
# (runs the minutes-long, 13 GiB straightforward bs-3d instead of quoting it).
# BENCHMARK_BUILD_DIR overrides the build directory (default build/benchmark).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BENCHMARK_BUILD_DIR:-build/benchmark}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZYN_BUILD_BENCHMARKS=ON \
  -DBUILD_TESTING=OFF -DZYN_BUILD_PYTHON=OFF >/dev/null
cmake --build "$build_dir" -j 2 --target zyn_benchmark >/dev/null

echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) before the run"
"$build_dir/benchmarks/zyn_benchmark" "$@"

#!/usr/bin/env bash
# Builds the kernel optimized (Release, -O3, portable code) and prints the
# benchmark table: each workload with the fast kernel and the straightforward
# method, wall time, peak memory, term products per second, ns per product and
# the speedup over the straightforward method at the same thread count, and
# each fast case beside the previous release's kernel, run in turns with it.
# Options go to the benchmark: --threads 1,2 (default), --with-bs3d-reference
# (runs the minutes-long, 13 GiB straightforward bs-3d instead of quoting it),
# --rounds 3 (runs of each fast case and of the previous release's).
# BENCHMARK_BUILD_DIR overrides the build directory (default build/benchmark);
# BENCHMARK_PREVIOUS the previous release (default: the commit of the
# README's first benchmark table), built from git into <build dir>-previous.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BENCHMARK_BUILD_DIR:-build/benchmark}
previous=${BENCHMARK_PREVIOUS:-185acd8}

# configure_and_build SOURCE BUILD: the benchmark program of SOURCE in BUILD.
configure_and_build() {
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZYN_BUILD_BENCHMARKS=ON \
    -DBUILD_TESTING=OFF -DZYN_BUILD_PYTHON=OFF >/dev/null
  cmake --build "$2" -j 2 --target zyn_benchmark >/dev/null
}

# The previous release's sources, taken out of git again only when the
# release asked for changes.
previous_source=$build_dir-previous-source
previous_commit=$(git rev-parse --verify "$previous^{commit}")
if [[ "$(cat "$previous_source/.commit" 2>/dev/null)" != "$previous_commit" ]]; then
  rm -rf "$previous_source"
  mkdir -p "$previous_source"
  git archive "$previous_commit" | tar -x -C "$previous_source"
  echo "$previous_commit" >"$previous_source/.commit"
fi

configure_and_build . "$build_dir"
configure_and_build "$previous_source" "$build_dir-previous"

echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) before the run;" \
  "previous release $(git rev-parse --short "$previous_commit")"
"$build_dir/benchmarks/zyn_benchmark" --previous "$build_dir-previous/benchmarks/zyn_benchmark" "$@"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) after the run"

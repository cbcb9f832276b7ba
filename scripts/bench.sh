#!/usr/bin/env bash
# Builds and runs the benchmarks: the whole run and every stage with the
# plain and the fast kernels, OpenCV's remap and block matcher on the same
# frames, the memcpy floor, then the summary tables of ratios.
#   scripts/bench.sh [Google Benchmark options...]   e.g. --benchmark_filter=1920x1080
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench
cmake -S . -B build-bench -G Ninja -DPARVEX_BUILD_BENCH=ON -DPARVEX_BUILD_TESTS=OFF -DPARVEX_BUILD_TOOLS=OFF
cmake --build build-bench
exec build-bench/bench/parvex_bench "$@"

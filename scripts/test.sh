#!/usr/bin/env bash
# Builds the project and runs every test.
#   scripts/test.sh [build-dir] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ $# -gt 0 ] && shift
scripts/deps.sh core tool python
# The Python package and its pytest suite are part of the test run.
cmake -S . -B "$build" -G Ninja -DPARVEX_BUILD_PYTHON=ON "$@"
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

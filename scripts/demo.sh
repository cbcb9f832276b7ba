#!/usr/bin/env bash
# Builds the project and runs its main job on the built-in default.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh core
cmake -S . -B build -G Ninja
cmake --build build
./build/examples/parvex_info

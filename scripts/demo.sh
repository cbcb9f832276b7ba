#!/usr/bin/env bash
# Builds the project and runs its main job on the built-in default: the
# parvex tool's demo, which renders a synthetic stereo scene, analyses it,
# prints the results beside what the scene's geometry predicts and writes its
# pictures into parvex-demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh core tool
cmake -S . -B build -G Ninja
cmake --build build
./build/parvex demo "$@"

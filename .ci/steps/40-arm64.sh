#!/usr/bin/env bash
# The whole suite on arm64, cross-built with Debian's aarch64 compiler and run
# under user-mode emulation (see cmake/toolchains/aarch64-linux-gnu.cmake).
# Every test runs with the NEON kernels and again with the plain ones
# (<test>@c) from the one build. test_digest checks that the results are
# those of x86-64 to the bit.
# The command-line tool is left out: its image and settings libraries would
# all have to come in for arm64 as well, and the library and its tests are
# what runs on the devices.
set -euo pipefail
scripts/deps.sh cross
jobs=$(nproc); [ "$jobs" -le 8 ] || jobs=8
toolchain=cmake/toolchains/aarch64-linux-gnu.cmake

cmake -S . -B build-arm64 -G Ninja -DPARVEX_WERROR=ON -DPARVEX_BUILD_TOOLS=OFF \
  -DCMAKE_TOOLCHAIN_FILE=$toolchain
cmake --build build-arm64
ctest --test-dir build-arm64 --output-on-failure -j "$jobs"

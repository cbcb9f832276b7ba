#!/usr/bin/env bash
# The arm64 build under AddressSanitizer and UndefinedBehaviorSanitizer, run
# under the emulator. LeakSanitizer does not work under user-mode emulation,
# so leaks are checked by the x86-64 sanitizer run only (as are data races:
# ThreadSanitizer does not run under the emulator at all).
set -euo pipefail
scripts/deps.sh cross
jobs=$(nproc); [ "$jobs" -le 8 ] || jobs=8
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# The library's choice (NEON) only, no further kernel table: the plain
# kernels are the same code on both architectures and run under the
# sanitizers in the x86-64 step, and every sanitized program needs about a
# second to start under the emulator.
cmake -S . -B build-arm64-asan -G Ninja -DPARVEX_WERROR=ON -DPARVEX_BUILD_TOOLS=OFF \
  -DPARVEX_SANITIZE=address,undefined -DPARVEX_TEST_KERNELS= \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
cmake --build build-arm64-asan
ctest --test-dir build-arm64-asan --output-on-failure -j "$jobs"

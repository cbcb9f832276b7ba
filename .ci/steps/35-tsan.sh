#!/usr/bin/env bash
# The concurrency tests under ThreadSanitizer: an abort from another thread
# against a run in progress, the calls a run in progress refuses, runs on
# independent contexts in parallel, and the stress test (several contexts on
# several threads; aborts at random moments against one context, many times
# over; configuration, buffer release, tuning, history resets and destruction
# racing runs and aborts on one context; configurations racing one another,
# buffer releases, runs and correction-matrix reads).
set -euo pipefail
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
scripts/deps.sh core
# Races do not depend on the kernel table: the library's own choice only.
cmake -S . -B build-tsan -G Ninja -DPARVEX_WERROR=ON -DPARVEX_SANITIZE=thread -DPARVEX_BUILD_TOOLS=OFF \
  -DPARVEX_TEST_KERNELS=
cmake --build build-tsan --target test_abort test_stress
ctest --test-dir build-tsan --output-on-failure -L '^test_(abort|stress)$'

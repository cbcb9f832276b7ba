#!/usr/bin/env bash
# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# stopping at the first report.
set -euo pipefail
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
scripts/test.sh build-asan -DPARVEX_WERROR=ON -DPARVEX_SANITIZE=address,undefined

#!/usr/bin/env bash
# Every test program under Valgrind's memcheck: no invalid access, no use of
# uninitialised memory, no definite or indirect leak. The tool's programs are
# included, and the tests that run the tool itself follow it into the tool
# (a memcheck error there changes its exit code, which fails the test). Uses
# the plain build of the tests step (built again here if it is missing).
set -euo pipefail
scripts/deps.sh core fuzz
build=${PARVEX_VALGRIND_BUILD:-build}
if [ ! -d "$build/tests" ]; then
  cmake -S . -B "$build" -G Ninja -DPARVEX_WERROR=ON
fi
cmake --build "$build"

log_dir=$(mktemp -d)
run_one() {
  local program=$1 log
  log="$log_dir/$(basename "$program").log"
  if valgrind --quiet --error-exitcode=1 --leak-check=full \
       --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
       --trace-children=yes "$program" --gtest_brief=1 >"$log" 2>&1; then
    echo "memcheck clean: $(basename "$program")"
  else
    echo "memcheck FAILED: $(basename "$program")"; cat "$log"; return 1
  fi
}
export -f run_one
export log_dir
# test_allocation counts allocations by interposing the allocator, which
# Valgrind replaces: it would only skip. Each program ends within a bounded
# time; a stuck one fails the step.
programs=$(find "$build/tests" "$build/tools/cli/tests" -maxdepth 1 -name 'test_*' -type f \
             -perm -u+x ! -name test_allocation 2>/dev/null | sort)
# The slowest (the tool's end-to-end tests) first, so that it overlaps the rest.
{ printf '%s\n' $programs | grep test_cli_tool || true
  printf '%s\n' $programs | grep -v test_cli_tool || true; } |
  xargs -P "$(nproc)" -I{} timeout 900 bash -c 'run_one {}'

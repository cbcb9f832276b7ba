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
# One job is a program, or one shard of it ("program shard/shards"): the tool's
# programs run the tool itself many times, each run under memcheck, so they
# are split into shards that run side by side and each end well within the
# time limit.
run_one() {
  local program=$1 shard=${2:-0/1} name log
  name="$(basename "$program")"
  [ "$shard" = 0/1 ] || name="${name}[${shard%/*}]"
  log="$log_dir/$name.log"
  if GTEST_SHARD_INDEX=${shard%/*} GTEST_TOTAL_SHARDS=${shard#*/} \
     valgrind --quiet --error-exitcode=1 --leak-check=full \
       --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
       --trace-children=yes "$program" --gtest_brief=1 >"$log" 2>&1; then
    echo "memcheck clean: $name"
  else
    echo "memcheck FAILED: $name"; cat "$log"; return 1
  fi
}
export -f run_one
export log_dir
# test_allocation counts allocations by interposing the allocator, which
# Valgrind replaces: it would only skip. Each job ends within a bounded
# time; a stuck one fails the step.
programs=$(find "$build/tests" "$build/tools/cli/tests" -maxdepth 1 -name 'test_*' -type f \
             -perm -u+x ! -name test_allocation 2>/dev/null | sort)
shards=8
# The tool's programs first (the slowest), so that they overlap the rest.
{ for program in $(printf '%s\n' "$programs" | grep /test_cli_ || true); do
    for ((i = 0; i < shards; ++i)); do echo "$program $i/$shards"; done
  done
  printf '%s\n' "$programs" | grep -v /test_cli_ || true; } |
  xargs -P "$(nproc)" -L 1 timeout 900 bash -c 'run_one "$@"' _

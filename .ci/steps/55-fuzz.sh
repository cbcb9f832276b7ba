#!/usr/bin/env bash
# The fuzz targets, built with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, each run for a short bounded time from its
# committed seed corpus (new inputs go to a scratch folder). Any crash,
# sanitizer report, leak or failed check fails the step.
#   PARVEX_FUZZ_SECONDS   seconds per target (default 20)
set -euo pipefail
seconds=${PARVEX_FUZZ_SECONDS:-20}
scripts/deps.sh fuzz tool
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPARVEX_BUILD_FUZZ=ON -DPARVEX_BUILD_TESTS=OFF -DPARVEX_BUILD_TOOLS=ON -DPARVEX_WERROR=ON
targets=$(find fuzz -maxdepth 1 -name 'fuzz_*.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort)
# shellcheck disable=SC2086
cmake --build build-fuzz --target $targets

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in $targets; do
  mkdir -p "$scratch/$target" "$scratch/artifacts"
  corpus=fuzz/corpus/$target
  [ -d "$corpus" ] || corpus=
  echo "-- $target for ${seconds} s"
  # The tool's parsers must hold no more than their input's bytes allow: a
  # tighter limit for them (see fuzz_cli_inputs.cpp).
  rss=2048
  [ "$target" = fuzz_cli_inputs ] && rss=512
  # $corpus is empty for a target without seeds: then no argument at all.
  # shellcheck disable=SC2086
  build-fuzz/fuzz/$target -max_total_time="$seconds" -timeout=10 -rss_limit_mb="$rss" \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$scratch/artifacts/$target-" \
    "$scratch/$target" $corpus 2>"$scratch/$target.log" || {
      tail -n 80 "$scratch/$target.log"
      for crash in "$scratch/artifacts/$target-"*; do
        [ -e "$crash" ] && { echo "input $(basename "$crash"):"; od -An -tx1 "$crash" | head -n 40; }
      done
      exit 1
    }
  grep -E 'DONE +cov:' "$scratch/$target.log" || tail -n 3 "$scratch/$target.log"
done

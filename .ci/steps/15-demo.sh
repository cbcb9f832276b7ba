#!/usr/bin/env bash
# README's first command, as a user runs it: builds everything and runs the
# tool's demo, which must leave its pictures and results.
set -euo pipefail
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
scripts/demo.sh --out "$out/demo" --take 6 | tee "$out/demo.txt"
grep -q "predicted" "$out/demo.txt"
for f in overlay.png anaglyph.png histogram.png histogram.svg take.png left.png right.png calibration.json; do
  test -s "$out/demo/$f" || { echo "demo left no $f" >&2; exit 1; }
done

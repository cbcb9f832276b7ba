#!/usr/bin/env bash
# The whole suite once more with the plain kernels forced in every test
# program: the vector kernels must never be the only thing that passes.
set -euo pipefail
scripts/test.sh build-plain -DPARVEX_WERROR=ON -DPARVEX_TEST_PLAIN_KERNELS=ON

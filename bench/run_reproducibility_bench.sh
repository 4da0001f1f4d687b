#!/usr/bin/env bash
# The reproducibility check of the three jobs (two runs on all threads, one on one thread and
# one on four, compared byte for byte) at its full size of 100,000 customers, in any build: the
# test suite runs it smaller under the address sanitizer. Prints the time it took.
#   bench/run_reproducibility_bench.sh [build folder] [customers]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$top/build}
customers=${2:-100000}
start=$(date +%s)
TORMA_REPRODUCIBLE_CUSTOMERS=$customers "$build/tests/torma.orn.recipe_apply_task.tests" --gtest_filter='ReproducibleRuns.*'
echo "reproducibility at $customers customers: $(($(date +%s) - start)) s"

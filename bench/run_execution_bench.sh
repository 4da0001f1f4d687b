#!/usr/bin/env bash
# Builds the execution-job benchmark in an optimised build folder of its own and runs it.
#   bench/run_execution_bench.sh [orders (10000000)]
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
work="${TMPDIR:-/tmp}/torma-execution-bench"
bench_build build-bench-execution execution_bench torma torma.demo.column_culling
"$build/bench/execution_bench" "$work" "${1:-10000000}"

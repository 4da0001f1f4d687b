#!/usr/bin/env bash
# Builds the nested-functions benchmark in an optimised build folder and runs it.
#   bench/run_nested_functions_bench.sh [rows (5000000)] [deepest nesting (8)]
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
bench_build build-bench-engine nested_functions_bench
"$build/bench/nested_functions_bench" "${1:-5000000}" "${2:-8}"

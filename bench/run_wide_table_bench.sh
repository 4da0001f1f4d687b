#!/usr/bin/env bash
# Builds the wide-table benchmark in an optimised build folder of its own and runs it.
#   bench/run_wide_table_bench.sh [widths (10000,1000)]
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
work="${TMPDIR:-/tmp}/torma-wide-table-bench"
bench_build build-bench-wide-table wide_table_bench
"$build/bench/wide_table_bench" "$work" "${1:-10000,1000}"

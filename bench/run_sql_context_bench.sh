#!/usr/bin/env bash
# Builds the SQL-context loading benchmark in an optimised build folder of its own and runs it.
#   bench/run_sql_context_bench.sh [csv rows (10000000)] [parquet rows (1000000)] [threads (all)]
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
work="${TMPDIR:-/tmp}/torma-sql-context-bench"
bench_build build-bench-sql-context sql_context_bench
"$build/bench/sql_context_bench" "${1:-10000000}" "${2:-1000000}" "$work" "${3:-0}"

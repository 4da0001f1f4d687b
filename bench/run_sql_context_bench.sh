#!/usr/bin/env bash
# Builds the SQL-context loading benchmark in an optimised build folder of its own and runs it.
#   bench/run_sql_context_bench.sh [csv rows (10000000)] [parquet rows (1000000)] [threads (all)]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$here/build-bench-sql-context}"
work="${TMPDIR:-/tmp}/torma-sql-context-bench"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target sql_context_bench -j "${BENCH_JOBS:-6}" >/dev/null
"$build/bench/sql_context_bench" "${1:-10000000}" "${2:-1000000}" "$work" "${3:-0}"

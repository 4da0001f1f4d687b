#!/usr/bin/env bash
# Builds the date-reading benchmark in an optimised build folder of its own and runs it.
#   bench/run_date_reading_bench.sh [rows (10000000)] [threads (all)]
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
work="${TMPDIR:-/tmp}/torma-date-reading-bench"
bench_build build-bench-date-reading date_reading_bench
"$build/bench/date_reading_bench" "${1:-10000000}" "$work" "${2:-0}"

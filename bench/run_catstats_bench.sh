#!/usr/bin/env bash
# Builds the per-category statistics benchmark in an optimised build folder of its own and runs it.
#   bench/run_catstats_bench.sh [rows (10000000)] [groups (1000)] [categories (50)] [threads (all)]
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
bench_build build-bench-catstats catstats_bench
"$build/bench/catstats_bench" "${1:-10000000}" "${2:-1000}" "${3:-50}" "${4:-0}"

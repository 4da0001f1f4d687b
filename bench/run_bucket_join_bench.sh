#!/usr/bin/env bash
# Builds the time-bucket join benchmark in an optimised build folder and runs it.
#   bench/run_bucket_join_bench.sh [order rows (4000000)] [rounds (5)]
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
bench_build build-bench-bucket bucket_join_bench
"$build/bench/bucket_join_bench" "$@"

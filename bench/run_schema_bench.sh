#!/usr/bin/env bash
# Builds the profiling benchmark in an optimised build folder and runs it.
#   bench/run_schema_bench.sh [rows ...]   (default 100000 1000000)
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
bench_build build-bench-schema schema_profile_bench
"$build/bench/schema_profile_bench" "$@"

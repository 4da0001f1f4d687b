#!/usr/bin/env bash
# Builds the pruning benchmark in its own optimised build folder and runs it.
#   bench/run_pruning_bench.sh [rows] [columns]   (default 200000 500)
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
bench_build build-bench-pruning pruning_bench
"$build/bench/pruning_bench" "$@"

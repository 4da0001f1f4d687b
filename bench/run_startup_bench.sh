#!/usr/bin/env bash
# Builds the prediction start-up benchmark in an optimised build folder of its own and runs it.
#   bench/run_startup_bench.sh [runs (30)] [primary rows (1)]
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
work="${TMPDIR:-/tmp}/torma-startup-bench"
bench_build build-bench-startup startup_bench
"$build/bench/startup_bench" "$work" "${1:-30}" "${2:-1}"

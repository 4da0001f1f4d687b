#!/usr/bin/env bash
# Builds the engine benchmark in an optimised build folder and runs it.
#   bench/run_engine_bench.sh [rows (10000000)] [threads (all)] [rounds (3)]
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
rows="${1:-10000000}"
threads="${2:-0}"
rounds="${3:-3}"
work="${TMPDIR:-/tmp}/torma-engine-bench"
mkdir -p "$work"
bench_build build-bench-engine engine_bench
"$build/bench/engine_bench" "$rows" "$work" "$threads" "$rounds"

#!/usr/bin/env bash
# Builds the generation benchmark in an optimised build folder of its own and runs it.
#   bench/run_generation_bench.sh [orders (10000000)]
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
work="${TMPDIR:-/tmp}/torma-generation-bench"
bench_build build-bench-generation generation_bench
"$build/bench/generation_bench" "$work" "${1:-10000000}"

#!/usr/bin/env bash
# Builds the tools benchmark in an optimised build folder of its own and runs it.
#   bench/run_tools_bench.sh [rows (10000000)] [groups (100000)] [threads (4)]
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
bench_build build-bench-tools tools_bench
"$build/bench/tools_bench" "${1:-10000000}" "${2:-100000}" "${3:-4}"

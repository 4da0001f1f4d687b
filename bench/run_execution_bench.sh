#!/usr/bin/env bash
# Builds the execution-job benchmark in an optimised build folder of its own and runs it.
#   bench/run_execution_bench.sh [orders (10000000)]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$here/build-bench-execution}"
work="${TMPDIR:-/tmp}/torma-execution-bench"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target execution_bench torma torma.demo.column_culling -j "${BENCH_JOBS:-5}" >/dev/null
"$build/bench/execution_bench" "$work" "${1:-10000000}"

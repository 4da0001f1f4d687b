#!/usr/bin/env bash
# Builds the nested-functions benchmark in an optimised build folder and runs it.
#   bench/run_nested_functions_bench.sh [rows (5000000)] [deepest nesting (8)]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$here/build-bench-engine}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target nested_functions_bench -j "${BENCH_JOBS:-4}" >/dev/null
"$build/bench/nested_functions_bench" "${1:-5000000}" "${2:-8}"

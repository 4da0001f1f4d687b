#!/usr/bin/env bash
# Builds the pruning benchmark in its own optimised build folder and runs it.
#   bench/run_pruning_bench.sh [rows] [columns]   (default 200000 500)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$here/build-bench-pruning}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target pruning_bench -j "${BENCH_JOBS:-6}" >/dev/null
"$build/bench/pruning_bench" "$@"

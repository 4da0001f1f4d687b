#!/usr/bin/env bash
# Builds the pipeline-generation benchmark in its own optimised build folder and runs it.
#   bench/run_generate_pipeline_bench.sh [order rows ...]   (default 1000000 2000000 4000000 8000000)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$here/build-bench-generate}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target generate_pipeline_bench -j "${BENCH_JOBS:-6}" >/dev/null
"$build/bench/generate_pipeline_bench" "$@"

#!/usr/bin/env bash
# Builds the prediction-latency benchmark in an optimised build folder of its own and runs it.
#   bench/run_prediction_bench.sh [runs (20)]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$here/build-bench-prediction}"
work="${TMPDIR:-/tmp}/torma-prediction-bench"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target prediction_bench -j "${BENCH_JOBS:-4}" >/dev/null
"$build/bench/prediction_bench" "$work" "${1:-20}"

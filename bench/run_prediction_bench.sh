#!/usr/bin/env bash
# Builds the prediction-latency benchmark in an optimised build folder of its own and runs it.
#   bench/run_prediction_bench.sh [runs (20)]
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
work="${TMPDIR:-/tmp}/torma-prediction-bench"
bench_build build-bench-prediction prediction_bench
"$build/bench/prediction_bench" "$work" "${1:-20}"

#!/usr/bin/env bash
# Builds the pipeline-generation benchmark in its own optimised build folder and runs it.
#   bench/run_generate_pipeline_bench.sh [order rows ...]   (default 1000000 2000000 4000000 8000000)
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
bench_build build-bench-generate generate_pipeline_bench
"$build/bench/generate_pipeline_bench" "$@"

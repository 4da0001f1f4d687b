#!/usr/bin/env bash
# Builds the stored-pipeline reading benchmark in an optimised build folder of its own and runs it.
#   bench/run_pipeline_read_bench.sh [runs (200)] [pipeline.pb]
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
work="${TMPDIR:-/tmp}/torma-pipeline-read-bench"
bench_build build-bench-pipeline-read pipeline_read_bench
"$build/bench/pipeline_read_bench" "$work" "${1:-200}" ${2:+"$2"}

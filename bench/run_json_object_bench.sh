#!/usr/bin/env bash
# Builds the JSON object benchmark in an optimised build folder and runs it.
#   bench/run_json_object_bench.sh [entries ...]   (default 2500 10000 40000)
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
bench_build build-bench-json json_object_bench
"$build/bench/json_object_bench" "$@"

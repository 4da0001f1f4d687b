#!/usr/bin/env bash
# Builds the JSON object benchmark in an optimised build folder and runs it.
#   bench/run_json_object_bench.sh [entries ...]   (default 2500 10000 40000)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$here/build-bench-json}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target json_object_bench -j "${BENCH_JOBS:-6}" >/dev/null
"$build/bench/json_object_bench" "$@"

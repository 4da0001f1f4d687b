#!/usr/bin/env bash
# Builds the profiling benchmark in an optimised build folder and runs it.
#   bench/run_schema_bench.sh [rows ...]   (default 100000 1000000)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$here/build-bench-schema}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target schema_profile_bench -j "${BENCH_JOBS:-6}" >/dev/null
"$build/bench/schema_profile_bench" "$@"

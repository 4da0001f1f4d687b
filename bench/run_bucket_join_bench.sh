#!/usr/bin/env bash
# Builds the time-bucket join benchmark in an optimised build folder and runs it.
#   bench/run_bucket_join_bench.sh [order rows (4000000)] [rounds (5)]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$here/build-bench-bucket}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bucket_join_bench -j "${BENCH_JOBS:-4}" >/dev/null
"$build/bench/bucket_join_bench" "$@"

#!/usr/bin/env bash
# Builds the per-category statistics benchmark in an optimised build folder of its own and runs it.
#   bench/run_catstats_bench.sh [rows (10000000)] [groups (1000)] [categories (50)] [threads (all)]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$here/build-bench-catstats}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target catstats_bench -j "${BENCH_JOBS:-6}" >/dev/null
"$build/bench/catstats_bench" "${1:-10000000}" "${2:-1000}" "${3:-50}" "${4:-0}"

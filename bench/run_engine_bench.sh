#!/usr/bin/env bash
# Builds the engine benchmark in an optimised build folder and runs it.
#   bench/run_engine_bench.sh [rows (10000000)] [threads (all)] [rounds (3)]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$here/build-bench-engine}"
rows="${1:-10000000}"
threads="${2:-0}"
rounds="${3:-3}"
work="${TMPDIR:-/tmp}/torma-engine-bench"
mkdir -p "$work"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target engine_bench -j "${BENCH_JOBS:-6}" >/dev/null
"$build/bench/engine_bench" "$rows" "$work" "$threads" "$rounds"

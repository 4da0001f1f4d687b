#!/usr/bin/env bash
# Builds the date-reading benchmark in an optimised build folder of its own and runs it.
#   bench/run_date_reading_bench.sh [rows (10000000)] [threads (all)]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$here/build-bench-date-reading}"
work="${TMPDIR:-/tmp}/torma-date-reading-bench"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target date_reading_bench -j "${BENCH_JOBS:-4}" >/dev/null
"$build/bench/date_reading_bench" "${1:-10000000}" "$work" "${2:-0}"

#!/usr/bin/env bash
# Builds the tools benchmark in an optimised build folder of its own and runs it.
#   bench/run_tools_bench.sh [rows (10000000)] [groups (100000)] [threads (4)]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$here/build-bench-tools}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tools_bench -j "${BENCH_JOBS:-6}" >/dev/null
"$build/bench/tools_bench" "${1:-10000000}" "${2:-100000}" "${3:-4}"

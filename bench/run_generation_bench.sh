#!/usr/bin/env bash
# Builds the generation benchmark in an optimised build folder of its own and runs it.
#   bench/run_generation_bench.sh [orders (10000000)]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$here/build-bench-generation}"
work="${TMPDIR:-/tmp}/torma-generation-bench"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target generation_bench -j "${BENCH_JOBS:-4}" >/dev/null
"$build/bench/generation_bench" "$work" "${1:-10000000}"

#!/usr/bin/env bash
# Builds the candidate-generation benchmark in an optimised build folder and runs it.
#   bench/run_forge_bench.sh [tree|dense|denseN ...]   (default: tree dense; denseN: N collections)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$here/build-bench-forge}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target derivation_forge_bench -j "${BENCH_JOBS:-6}" >/dev/null
"$build/bench/derivation_forge_bench" "$@"

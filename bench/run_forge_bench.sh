#!/usr/bin/env bash
# Builds the candidate-generation benchmark in an optimised build folder and runs it.
#   bench/run_forge_bench.sh [tree|dense|denseN ...]   (default: tree dense; denseN: N collections)
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
bench_build build-bench-forge derivation_forge_bench
"$build/bench/derivation_forge_bench" "$@"

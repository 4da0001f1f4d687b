#!/usr/bin/env bash
# Builds the memory-limited generation benchmark in an optimised build folder of its own and runs
# the pipeline generation three times, each in a process of its own (peak resident memory is the
# process's):
#   1. <check rows> orders without a memory limit;
#   2. the same with <check limit>: the stored pipeline and the sampled feature frame must equal
#      those of run 1 (the result check);
#   3. <large rows> orders with <large limit> (0 skips it).
# Beside runs 2 and 3, plain DuckDB with the same limit on the same tables runs one large
# aggregate of the generation's kind, in a process of its own: how far the engine alone goes
# beyond its limit.
# Each run prints its time, its peak resident memory and the most it spilled to its temporary
# folder. The engine's threads are TORMA_THREADS (4 unless set). Data and spill files go under
# BENCH_WORK (default $TMPDIR/torma-memory-bench), removed at the end; at 100 million orders the
# spill takes up to about 14 GB of disk.
#
#   bench/run_memory_bench.sh [check rows (10000000)] [check limit (1GB)] [large rows (100000000)] [large limit (4GB)]
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
work="${BENCH_WORK:-${TMPDIR:-/tmp}/torma-memory-bench}"
check_rows="${1:-10000000}"
check_limit="${2:-1GB}"
large_rows="${3:-100000000}"
large_limit="${4:-4GB}"
export TORMA_THREADS="${TORMA_THREADS:-4}"
bench_build build-bench-memory memory_bench
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
bench="$build/bench/memory_bench"

"$bench" "$check_rows" "$work/unlimited"
"$bench" "$check_rows" "$work/limited" "$check_limit" "$work/spill-check"
# The sample is compared byte for byte. The stored pipeline is compared line by line in sorted
# order, list commas aside: the order of a category's values in its derived features varies from
# run to run whatever the limit, the features and their definitions do not.
lines() { sed 's/,$//' "$1" | sort; }
if cmp -s "$work/unlimited/sample.csv" "$work/limited/sample.csv" &&
   cmp -s <(lines "$work/unlimited/pipeline.json") <(lines "$work/limited/pipeline.json"); then
  echo "result check: the run with a limit of $check_limit gives the same pipeline and sample as the run without"
else
  echo "result check FAILED: the runs with and without a memory limit differ (outputs in $work)" >&2
  trap - EXIT
  exit 1
fi
rm -rf "$work/unlimited" "$work/limited" "$work/spill-check"
mkdir -p "$work/spill-plain"
"$bench" --plain "$check_rows" "$check_limit" "$work/spill-plain"
rm -rf "$work/spill-plain"

if [ "$large_rows" != 0 ]; then
  "$bench" "$large_rows" "$work/large" "$large_limit" "$work/spill-large"
  rm -rf "$work/large" "$work/spill-large"
  mkdir -p "$work/spill-plain"
  "$bench" --plain "$large_rows" "$large_limit" "$work/spill-plain"
fi

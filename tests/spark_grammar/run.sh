#!/usr/bin/env bash
# run.sh CHECKER TEST_PROGRAM...: runs each test program with the engine's statement log on,
# then checks every statement logged with the Spark SQL grammar.
set -euo pipefail
checker=$1
shift
[ -f "$checker" ] || { echo "the Spark SQL grammar check is not installed: run scripts/setup" >&2; exit 1; }
command -v node >/dev/null || { echo "node is needed for the Spark SQL grammar check" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for program in "$@"; do
  log="$work/$(basename "$program").jsonl"
  TORMA_SPARK_SQL_LOG="$log" "$program" --gtest_brief=1 >"$work/out.txt" 2>&1 \
    || { cat "$work/out.txt"; echo "$program failed" >&2; exit 1; }
done
node "$checker" "$work"/*.jsonl

#!/usr/bin/env bash
# scripts/setup accepts a file whose sha512 matches the pinned integrity and refuses one byte off.
set -u
setup=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'duckdb release' > "$dir/pkg.tgz"
good="sha512-$(openssl dgst -sha512 -binary "$dir/pkg.tgz" | base64 -w0)"
"$setup" --check-integrity "$dir/pkg.tgz" "$good" || { echo "FAIL: good file refused"; exit 1; }
printf 'x' >> "$dir/pkg.tgz"
if "$setup" --check-integrity "$dir/pkg.tgz" "$good" 2>"$dir/err"; then
  echo "FAIL: corrupted file accepted"; exit 1
fi
grep -q "integrity check failed" "$dir/err" || { echo "FAIL: no clear message"; cat "$dir/err"; exit 1; }
echo "ok"

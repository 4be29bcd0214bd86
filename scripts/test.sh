#!/usr/bin/env bash
# Builds everything in the release and the sanitizer preset and runs the whole suite under both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

status=0
for preset in release asan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j2 || status=1
done
exit $status

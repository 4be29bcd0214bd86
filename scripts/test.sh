#!/usr/bin/env bash
# Builds everything in the release and the sanitizer preset and runs the whole suite under both;
# after the release build, the lint too (scripts/lint.sh: clang-tidy and clang-format). A failed
# lint or test fails the run once the rest has run. A compiler warning fails the build
# (CMAKE_COMPILE_WARNING_AS_ERROR in every configure preset).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

status=0
for preset in release asan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  if [ "$preset" = release ]; then
    bash scripts/lint.sh || status=1
  fi
  ctest --preset "$preset" -j2 || status=1
done
exit $status

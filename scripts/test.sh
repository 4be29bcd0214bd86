#!/usr/bin/env bash
# Builds everything in the release and the sanitizer preset and runs the whole suite under both;
# after the release build, the lint too (scripts/lint.sh: clang-tidy and clang-format). Under CI
# (CI=true), also the release build's end-to-end suites on Debian 13 (scripts/fresh-root.sh). A
# failed lint or test fails the run once the rest has run. A compiler warning fails the build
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
# Under CI, the end-to-end suites also run on Debian 13 (today's stable release) in a fresh root,
# against its own OpenSSL and nghttp2, when this machine is another release.
if [ "${CI:-}" = true ] && [ "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" != trixie ]; then
  bash scripts/fresh-root.sh trixie --e2e-only || status=1
fi
exit $status

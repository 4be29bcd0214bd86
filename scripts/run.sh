#!/usr/bin/env bash
# Builds clipfetch in release and runs it in the current directory.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/deps.sh" build
(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target clipfetch >/dev/null)
exec "$root/build/release/clipfetch/clipfetch" "$@"

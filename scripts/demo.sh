#!/usr/bin/env bash
# An offline demo: clipfetch fetches through local servers, kindler starts a short command.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/deps.sh"
(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target clipfetch kindler >/dev/null)
exec /usr/bin/python3 "$root/scripts/demo.py" "$root/build/release/clipfetch/clipfetch" "$root/build/release/kindler/kindler"

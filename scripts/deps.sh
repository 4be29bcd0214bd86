#!/usr/bin/env bash
# Installs the Debian packages that building (`deps.sh build`) or building and testing
# (`deps.sh`, the default) need. Quick when all are present: it asks dpkg first and calls
# apt-get only for what is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libssl-dev libnghttp2-dev libisal-dev
  libgtest-dev zlib1g-dev  # the release preset configures the unit tests too, whose gzip fixtures zlib makes
)
[ "${1:-all}" = build ] || packages+=(
  python3 python3-pytest python3-h2 openssl
  python3-cryptography  # e2e tests of clipfetch: test CA and server certificates, also expired ones
  iproute2 util-linux
  clang libclang-rt-dev  # fuzz tests: libFuzzer targets, built with the release's default clang and its runtime
  clang-tidy clang-format  # scripts/lint.sh: the house checks and layout, run by scripts/test.sh
  valgrind               # memcheck tests of both programs
  dpkg-dev file binutils  # packaging test: cpack -G DEB runs dpkg-shlibdeps, file and strip
  groff-base man-db      # packaging test: the manual pages must render without warnings
  bash-completion        # packaging test: kindler's completion runs on bash-completion's functions
  devscripts lintian     # packaging test: hardening-check and lintian on the release package
  mmdebstrap             # under CI, the end-to-end suites in a fresh Debian 13 root (fresh-root.sh)
)

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "installing: ${missing[*]}"
# A fresh machine may have no package lists yet: update and try again once.
if ! $sudo apt-get install -y --no-install-recommends "${missing[@]}" </dev/null; then
  $sudo apt-get update </dev/null
  $sudo apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
fi

#!/usr/bin/env bash
# Proves the README's quick start on a fresh Debian system: makes a minimal root of RELEASE from
# Debian's mirror with mmdebstrap (git and the CA certificates in it, nothing else), puts a clean
# clone of this project's HEAD in it, and runs there, as root, the README's two commands:
# scripts/run.sh (build clipfetch and run it; with no network it prints its one error line) and,
# unless --run-only, scripts/test.sh. Prints each command's exit status and time; exits non-zero
# if either failed. Needs root (chroot, mounts) and Debian's mirror.
#
#   fresh-root.sh RELEASE [--run-only | --e2e-only] [--keep DIR]
#
# RELEASE: a Debian suite or code name (bookworm, trixie, stable, oldstable...).
# --e2e-only: instead of the test command, the release build and its end-to-end suites (what
#   scripts/test.sh runs there under CI).
# --keep DIR: make the root in DIR and leave it there (else a temporary directory, removed).
set -euo pipefail

usage() { echo "usage: fresh-root.sh RELEASE [--run-only | --e2e-only] [--keep DIR]" >&2; exit 2; }
[ $# -ge 1 ] || usage
release=$1
shift
tests=all
keep=""
while [ $# -gt 0 ]; do
  case "$1" in
    --run-only) tests=none ;;
    --e2e-only) tests=e2e ;;
    --keep) [ $# -ge 2 ] || usage; keep=$2; shift ;;
    *) usage ;;
  esac
  shift
done
[ "$(id -u)" -eq 0 ] || { echo "fresh-root.sh needs root (chroot and mounts)" >&2; exit 1; }
project="$(cd "$(dirname "$0")/.." && pwd)"

if ! command -v mmdebstrap >/dev/null; then
  echo "installing: mmdebstrap"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends mmdebstrap </dev/null ||
    { apt-get update </dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends mmdebstrap </dev/null; }
fi

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  root="$(cd "$keep" && pwd)"
else
  root="$(mktemp -d /tmp/fresh-root.XXXXXX)"
fi
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  [ -n "$keep" ] || rm -rf --one-file-system "$root"
}
trap cleanup EXIT

echo "== making a minimal $release root in $root"
mmdebstrap --quiet --variant=minbase --include=git,ca-certificates "$release" "$root" http://deb.debian.org/debian
# The mirror's security updates too, as on any installed system.
codename="$(. "$root/etc/os-release" && echo "${VERSION_CODENAME:-}")"
if [ -n "$codename" ]; then
  printf 'deb http://deb.debian.org/debian-security %s-security main\n' "$codename" >>"$root/etc/apt/sources.list"
fi
echo "   $(cat "$root/etc/os-release" | sed -n 's/^PRETTY_NAME=//p' | tr -d '"')"

# The root is a mount point of its own, as on a real system: tests that run in a mount namespace
# of their own (unshare --propagation private) change the propagation of /.
mount --bind "$root" "$root"
mounted+=("$root")
for fs in proc sys dev dev/pts; do
  mount --bind "/$fs" "$root/$fs"
  mounted+=("$root/$fs")
done
cp /etc/resolv.conf "$root/etc/resolv.conf"

echo "== cloning $(git -C "$project" rev-parse --short HEAD) into /root/project"
git clone --quiet "$project" "$root/root/project"

status=0
# step NAME NETWORK COMMAND: runs COMMAND in the root, from the clone; NETWORK "none" runs it in
# a network namespace of its own with no way out.
step() {
  local name=$1 network=$2 started=$SECONDS rc=0
  shift 2
  local isolate=()
  [ "$network" = none ] && isolate=(unshare --net)
  echo "== $name"
  # CI is not passed on: the test command inside must not make a root of its own.
  "${isolate[@]}" chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    /bin/bash -c "cd /root/project && $*" </dev/null || rc=$?
  echo "== $name: exit $rc in $((SECONDS - started)) s"
  [ "$rc" -eq 0 ] || status=1
}
# clipfetch itself must not reach the real address from here: scripts/run.sh runs without a
# network, after what it installs first (deps.sh build) was installed with one. It counts as
# working when it builds and the program prints its one line (an error, with no network).
step "scripts/deps.sh build (what scripts/run.sh installs first)" mirror 'bash scripts/deps.sh build'
step "scripts/run.sh (no network)" none \
  'out="$(bash scripts/run.sh)"; echo "$out"; case "$out" in "Error downloading video: "*) ;; *) exit 1 ;; esac'
case "$tests" in
  all) step "scripts/test.sh" mirror 'bash scripts/test.sh' ;;
  e2e) step "release build and end-to-end suites" mirror \
    'bash scripts/deps.sh && cmake --preset release >/dev/null && cmake --build --preset release >/dev/null &&
     ctest --preset release -j2 -R "^e2e_"' ;;
esac
exit $status

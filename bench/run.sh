#!/usr/bin/env bash
# Side-by-side benchmarks, one command from anywhere:  bash bench/run.sh [--quick] [--reps N]
#
#   - clipfetch against curl (and wget over HTTP/1.1) fetching the built-in address from a local
#     nginx: 1 GiB over HTTP/1.1 and over HTTP/2, a gzip-coded text body over both, a 4 KiB body;
#   - kindler against a minimal posix_spawn launcher in C (dynamic and static), setsid -f and sh;
#   - the trust-store load (Google Benchmark);
#   - the machine's limits measured in the same run: AES-GCM speed, tmpfs write bandwidth, and
#     the CPU floor of a download (decrypt, loopback receive, file write; inflate for gzip).
#
# Installs what it needs from Debian's packages (only what is missing), builds the release
# binaries and the benchmark tools, and prints a report with the figures and the targets. Raw
# results, the report and its chart (report.svg) stay in build/bench/results/<time>/. Needs root
# (namespaces, port 443).
# --quick: small bodies and few repetitions, a smoke check in about a minute.
# CLIPFETCH_BIN=PATH: measure that clipfetch binary instead of building the tree's.
# CLIPFETCH_BEFORE=PATH: also measure an earlier clipfetch build beside it ("clipfetch-before").
set -euo pipefail

bench="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$bench")"

quick=0
reps=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --reps) reps=$2; shift ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "usage: bash bench/run.sh [--quick] [--reps N]" >&2; exit 2 ;;
  esac
  shift
done

if [ "$quick" = 1 ]; then
  export BIG_MIB=64 TEXT_MIB=32 REPS=${reps:-3} SMALL_REPS=${reps:-5} FLOOR_REPS=3
  launches=50
else
  # Nine rounds of the big bodies: on a VM one run's kernel time (tmpfs pages the host has to
  # hand back) can differ from the next one's by half, for every client alike.
  export BIG_MIB=1024 TEXT_MIB=256 REPS=${reps:-9} SMALL_REPS=${reps:-30} FLOOR_REPS=5
  launches=300
fi

log() { printf '== %s\n' "$*" >&2; }

[ "$(id -u)" -eq 0 ] || { echo "bench/run.sh needs root (namespaces, port 443)" >&2; exit 1; }

# Debian packages: the project's build dependencies, then the benchmark's own. A package whose
# service would start on installation (nginx) is kept from starting: the benchmark runs its own.
install_packages() {
  bash "$root/scripts/deps.sh"
  local wanted=(nginx curl wget openssl libbenchmark-dev iproute2 util-linux python3 gzip) missing=() p
  for p in "${wanted[@]}"; do
    [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing: ${missing[*]}"
  local guard=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    guard=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' >"$guard"
    chmod 0755 "$guard"
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${missing[@]}" </dev/null ||
    { apt-get update </dev/null && apt-get install -y --no-install-recommends "${missing[@]}" </dev/null; }
  [ -n "$guard" ] && rm -f "$guard"
  return 0
}

if [ -n "${CLIPFETCH_BIN:-}" ]; then
  [ -x "$CLIPFETCH_BIN" ] || { echo "CLIPFETCH_BIN=$CLIPFETCH_BIN is not an executable" >&2; exit 1; }
  CLIPFETCH="$(realpath "$CLIPFETCH_BIN")"
  project_targets=(kindler)
else
  CLIPFETCH="$root/build/release/clipfetch/clipfetch"
  project_targets=(clipfetch kindler)
fi
export CLIPFETCH
# CLIPFETCH_BEFORE=PATH: an earlier clipfetch build, measured beside this one as "clipfetch-before"
# in every download scenario, for a before/after comparison from one run.
if [ -n "${CLIPFETCH_BEFORE:-}" ]; then
  [ -x "$CLIPFETCH_BEFORE" ] || { echo "CLIPFETCH_BEFORE=$CLIPFETCH_BEFORE is not an executable" >&2; exit 1; }
  CLIPFETCH_BEFORE="$(realpath "$CLIPFETCH_BEFORE")"
  export CLIPFETCH_BEFORE
fi

# The trust-store benchmark links the tree's HTTP library: while that is being reworked it may
# not build, and the rest of the benchmarks do not need it.
build() {
  log "building the release binaries (${project_targets[*]}) and the benchmark tools"
  if ! (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target "${project_targets[@]}" >/dev/null); then
    echo "bench/run.sh: the release build failed; CLIPFETCH_BIN=PATH measures a clipfetch built elsewhere" >&2
    exit 1
  fi
  cmake -S "$bench" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build/bench" --target timeit cpu_floor launcher launcher-static >/dev/null
  if ! cmake --build "$root/build/bench" --target trust_store_bench >"$root/build/bench/trust_store_build.log" 2>&1; then
    log "WARNING: trust_store_bench did not build (see build/bench/trust_store_build.log); skipping the trust-store load"
    rm -f "$root/build/bench/trust_store_bench"
  fi
}

install_packages
build

bin="$root/build/bench"
export TIMEIT="$bin/timeit" CPU_FLOOR="$bin/cpu_floor"
KINDLER="$root/build/release/kindler/kindler"
export RESULTS="$root/build/bench/results/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$RESULTS"
WORK="$(mktemp -d /tmp/clipfetch-bench.XXXXXX)"
export WORK
trap 'rmdir "$WORK" 2>/dev/null || true' EXIT

# How busy the machine is with other work: the share of all cores not idle over one second,
# and the load average. Figures taken on a busy machine are noisy; the report says so.
machine_load() {
  local a b
  read -r -a a < <(head -1 /proc/stat)
  sleep 1
  read -r -a b < <(head -1 /proc/stat)
  local total=0 i
  for i in 1 2 3 4 5 6 7 8; do total=$((total + b[i] - a[i])); done
  local idle=$((b[4] - a[4] + b[5] - a[5]))
  printf '%s%% busy, load average %s' "$(( total > 0 ? 100 * (total - idle) / total : 0 ))" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
}

{
  printf 'load_start\t%s\n' "$(machine_load)"
  printf 'mode\t%s\n' "$([ "$quick" = 1 ] && echo quick || echo full)"
  printf 'cpu\t%s\n' "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
  printf 'cores\t%s\n' "$(nproc)"
  printf 'kernel\t%s\n' "$(uname -r)"
  printf 'clipfetch\t%s\n' "$CLIPFETCH"
  # Which earlier build "clipfetch-before" was: its path may be reused by a later build, the hash not.
  if [ -n "${CLIPFETCH_BEFORE:-}" ]; then
    printf 'clipfetch_before\t%s (sha256 %s)\n' "$CLIPFETCH_BEFORE" "$(sha256sum "$CLIPFETCH_BEFORE" | cut -c1-12)"
  fi
  printf 'versions\t%s; %s; %s; %s\n' "$(curl --version | head -1 | cut -d' ' -f1-5)" \
    "$(wget --version | head -1 | cut -d' ' -f1-3)" "$(nginx -v 2>&1 | cut -d: -f2 | sed 's/^ *//')" \
    "$(openssl version | cut -d' ' -f1-2)"
} >"$RESULTS/limits.tsv"

log "machine limits: AES-GCM speed (16 KiB blocks)"
for cipher in aes-128-gcm aes-256-gcm; do
  openssl speed -mr -seconds 1 -bytes 16384 -evp "$cipher" 2>/dev/null |
    awk -F: -v c="$cipher" '/^\+F:/ { printf "%s_mib_s\t%d\n", c, $4 / 1048576 }' >>"$RESULTS/limits.tsv"
done

if [ -x "$bin/trust_store_bench" ]; then
  log "trust-store load (Google Benchmark, SSL_CERT_FILE and SSL_CERT_DIR unset)"
  (cd /tmp && env -i PATH=/usr/bin:/bin "$bin/trust_store_bench" --benchmark_repetitions=5 \
    --benchmark_out="$RESULTS/trust_store.json" --benchmark_out_format=json \
    --benchmark_format=console >"$RESULTS/trust_store.txt" 2>&1)
else
  printf 'trust_store\tnot built\n' >>"$RESULTS/limits.tsv"
fi

log "launches of 'true': $launches each, interleaved"
"$TIMEIT" -n "$launches" -w 10 -s -o /dev/null -e PATH=/usr/bin:/bin -- \
  kindler "$KINDLER" true :: \
  launcher-dyn "$bin/launcher" true :: \
  launcher-static "$bin/launcher-static" true :: \
  "setsid-f" /usr/bin/setsid -f true :: \
  "sh-bg" /bin/sh -c 'true </dev/null >/dev/null 2>&1 &' >"$RESULTS/kindler.tsv"

log "downloads (private network, mount and PID namespaces; ${BIG_MIB} MiB bodies)"
unshare --net --mount --propagation private --pid --fork --kill-child --mount-proc \
  bash "$bench/downloads.sh"

printf 'load_end\t%s\n' "$(machine_load)" >>"$RESULTS/limits.tsv"
/usr/bin/python3 "$bench/report.py" "$RESULTS" "$RESULTS/report.svg" | tee "$RESULTS/report.txt"
log "raw results and report: $RESULTS"

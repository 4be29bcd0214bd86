#!/usr/bin/env bash
# Builds and runs the libFuzzer targets (tests/fuzz/*_fuzz.cpp) with clang, in a build tree of
# their own, apart from the g++ build that runs this script through CTest.
#
#   run_fuzz.sh build BUILD_DIR
#   run_fuzz.sh run BUILD_DIR TARGET SECONDS [RUNS]
#   run_fuzz.sh campaign BUILD_DIR MINUTES [JOBS] [TARGET...]
#   run_fuzz.sh merge BUILD_DIR [TARGET...]
#
# A run starts from the seed corpus in tests/fuzz/corpus/TARGET (never written to: new inputs
# go to a scratch corpus, BUILD_DIR/corpus/TARGET) and stops after SECONDS or RUNS inputs,
# whichever comes first. Any crash, sanitizer report, leak or broken property fails it; the
# input that did it is saved in BUILD_DIR/artifacts/. A compiler warning fails the build.
#
# A campaign runs every target (or the ones named) for MINUTES each, JOBS at a time (default 2),
# each as a run with no limit on inputs, its output in BUILD_DIR/logs/TARGET.log, and ends with
# one table: target, inputs run, coverage, corpus entries, and clean or the failing artifact. It
# fails when a target failed. Merge then adds to each seed corpus the inputs of its scratch
# corpus that reach coverage the seeds do not (libFuzzer's -merge=1), and only those.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
mode="${1:?mode: build, run, campaign or merge}"
build="${2:?build directory}"

# The libFuzzer options every run uses, besides its limits.
fuzz_options=(-timeout=20 -rss_limit_mb=2048 -max_len=4096)

# Every target, by its source's name.
all_targets() {
  local source
  for source in "$here"/*_fuzz.cpp; do
    source="${source##*/}"
    echo "${source%_fuzz.cpp}"
  done
}

check_target() {
  [ -x "$build/fuzz_$1" ] || { echo "run_fuzz.sh: $build/fuzz_$1 not built" >&2; exit 1; }
  [ -d "$here/corpus/$1" ] || { echo "run_fuzz.sh: no seed corpus $here/corpus/$1" >&2; exit 1; }
}

# fuzz TARGET SECONDS RUNS: one run from the seeds into a fresh scratch corpus (RUNS -1: no limit).
fuzz() {
  local target="$1" scratch="$build/corpus/$1"
  rm -rf "$scratch"
  mkdir -p "$scratch" "$build/artifacts"
  # The sanitizer settings of the caller's test preset are for g++-built binaries.
  env -u ASAN_OPTIONS -u UBSAN_OPTIONS -u LSAN_OPTIONS \
    "$build/fuzz_$target" -max_total_time="$2" -runs="$3" "${fuzz_options[@]}" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-" "$scratch" "$here/corpus/$target"
}

# One row of the campaign's table, from a target's log and exit status.
table_row() {
  local target="$1" log="$build/logs/$1.log" status="$2"
  # libFuzzer's status lines: "#RUNS <event> cov: N ft: N corp: ENTRIES/SIZE ...".
  local last runs cov corpus artifact result
  last="$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  [ -n "$runs" ] || runs="$(sed -E -n 's/^#([0-9]+).*/\1/p' <<<"$last")"
  cov="$(sed -E -n 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")"
  corpus="$(sed -E -n 's/.* corp: ([0-9]+)\/.*/\1/p' <<<"$last")"
  if [ "$status" = 0 ]; then
    result=clean
  else
    artifact="$(sed -n 's/.*Test unit written to //p' "$log" | tail -n 1)"
    result="failed (${artifact:-no artifact; see $log})"
  fi
  printf '%-16s %12s %8s %8s  %s\n' "$target" "${runs:-?}" "${cov:-?}" "${corpus:-?}" "$result"
}

case "$mode" in
  build)
    cc=clang-14 cxx=clang++-14
    command -v "$cxx" >/dev/null || cc=clang cxx=clang++
    command -v "$cxx" >/dev/null || { echo "run_fuzz.sh: clang++ not found (scripts/deps.sh installs it)" >&2; exit 1; }
    # Environment flags of the calling build (a sanitizer preset's) must not reach this one.
    env -u CFLAGS -u CXXFLAGS -u LDFLAGS CC="$cc" CXX="$cxx" \
      cmake -S "$here/project" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None \
      -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
    cmake --build "$build"
    ;;
  run)
    target="${3:?target}"
    seconds="${4:?seconds}"
    check_target "$target"
    fuzz "$target" "$seconds" "${5:-2000000}"
    ;;
  campaign)
    minutes="${3:?minutes}"
    jobs="${4:-2}"
    shift $(($# < 4 ? $# : 4))
    targets=("$@")
    [ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(all_targets)
    for target in "${targets[@]}"; do check_target "$target"; done
    mkdir -p "$build/logs"
    echo "run_fuzz.sh: ${#targets[@]} target(s), $minutes minute(s) each, $jobs at a time; logs in $build/logs"
    rm -f "$build"/logs/*.status
    running=0
    for target in "${targets[@]}"; do
      if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
      fi
      {
        status=0
        fuzz "$target" $((minutes * 60)) -1 >"$build/logs/$target.log" 2>&1 || status=$?
        echo "$status" >"$build/logs/$target.status"
      } &
      running=$((running + 1))
    done
    wait
    failed=0
    for target in "${targets[@]}"; do
      [ "$(cat "$build/logs/$target.status")" = 0 ] || failed=1
    done
    printf '%-16s %12s %8s %8s  %s\n' target runs cov corpus result
    for target in "${targets[@]}"; do table_row "$target" "$(cat "$build/logs/$target.status")"; done
    exit "$failed"
    ;;
  merge)
    shift 2
    targets=("$@")
    [ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(all_targets)
    mkdir -p "$build/logs"
    for target in "${targets[@]}"; do
      check_target "$target"
      seeds="$here/corpus/$target"
      scratch="$build/corpus/$target"
      [ -d "$scratch" ] || { echo "run_fuzz.sh: $target: no scratch corpus $scratch to merge" >&2; exit 1; }
      before="$(find "$seeds" -type f | wc -l)"
      env -u ASAN_OPTIONS -u UBSAN_OPTIONS -u LSAN_OPTIONS \
        "$build/fuzz_$target" -merge=1 "${fuzz_options[@]}" "$seeds" "$scratch" >"$build/logs/$target-merge.log" 2>&1 ||
        { echo "run_fuzz.sh: $target: merge failed, see $build/logs/$target-merge.log" >&2; exit 1; }
      echo "$target: $(($(find "$seeds" -type f | wc -l) - before)) input(s) added to $seeds"
    done
    ;;
  *)
    echo "run_fuzz.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac

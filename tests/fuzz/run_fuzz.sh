#!/usr/bin/env bash
# Builds and runs the libFuzzer targets (tests/fuzz/*_fuzz.cpp) with clang, in a build tree of
# their own, apart from the g++ build that runs this script through CTest.
#
#   run_fuzz.sh build BUILD_DIR
#   run_fuzz.sh run BUILD_DIR TARGET SECONDS [RUNS]
#
# A run starts from the seed corpus in tests/fuzz/corpus/TARGET (never written to: new inputs
# go to a scratch corpus in the build tree) and stops after SECONDS or RUNS inputs, whichever
# comes first. Any crash, sanitizer report, leak or broken property fails it; the input that
# did it is saved in BUILD_DIR/artifacts/. A compiler warning fails the build.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
mode="${1:?mode: build or run}"
build="${2:?build directory}"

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
    runs="${5:-2000000}"
    binary="$build/fuzz_$target"
    seeds="$here/corpus/$target"
    [ -x "$binary" ] || { echo "run_fuzz.sh: $binary not built" >&2; exit 1; }
    [ -d "$seeds" ] || { echo "run_fuzz.sh: no seed corpus $seeds" >&2; exit 1; }
    scratch="$build/corpus/$target"
    rm -rf "$scratch"
    mkdir -p "$scratch" "$build/artifacts"
    # The sanitizer settings of the caller's test preset are for g++-built binaries.
    unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
    "$binary" -max_total_time="$seconds" -runs="$runs" -timeout=20 -rss_limit_mb=2048 \
      -max_len=4096 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
      "$scratch" "$seeds"
    ;;
  *)
    echo "run_fuzz.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac

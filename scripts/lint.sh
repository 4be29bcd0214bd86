#!/usr/bin/env bash
# Checks the house style: clang-tidy (.clang-tidy, and clipfetch/ and kindler/ their own on top)
# over every translation unit of ours, clang-format (.clang-format) over every C and C++ file of
# ours, and a reason on every NOLINT. Any finding fails it.
#
#   lint.sh [BUILD_DIR]     compile commands go to BUILD_DIR (default build/lint); nothing is built
#
# The translation units are the main build's (g++, release) and the fuzz targets, whose compile
# commands come from their own clang tree (tests/fuzz/project). clang-tidy and clang-format are
# version 14 (Debian 12's), which the configurations were written against.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
out="$(mkdir -p "${1:-build/lint}" && cd "${1:-build/lint}" && pwd)"

tool() {
  command -v "$1-14" || command -v "$1" || { echo "lint.sh: $1 not found (scripts/deps.sh installs it)" >&2; exit 1; }
}
run_clang_tidy="$(tool run-clang-tidy)"
clang_tidy="$(tool clang-tidy)"
clang_format="$(tool clang-format)"
clangxx="$(tool clang++)"
clang="$(tool clang)"
start=$SECONDS

# Compile commands, without building anything.
cmake --preset release -B "$out/main" >/dev/null
env -u CFLAGS -u CXXFLAGS -u LDFLAGS CC="$clang" CXX="$clangxx" \
  cmake -S tests/fuzz/project -B "$out/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# One database: every unit of the main build under our directories, and the fuzz targets.
python3 - "$root" "$out" <<'EOF'
import json, sys
root, out = sys.argv[1], sys.argv[2]
ours = tuple(f"{root}/{d}/" for d in ("common", "platform", "clipfetch", "kindler", "tests"))
main = json.load(open(f"{out}/main/compile_commands.json"))
fuzz = json.load(open(f"{out}/fuzz/compile_commands.json"))
units = [e for e in main if e["file"].startswith(ours)]
units += [e for e in fuzz if e["file"].startswith(f"{root}/tests/fuzz/")]
json.dump(units, open(f"{out}/compile_commands.json", "w"), indent=1)
print(f"lint: clang-tidy over {len(units)} translation units")
EOF

status=0

# clang-tidy finds .clang-tidy by itself, from each file's directory up. Its per-file command
# lines and warning counts are left out, colours too, and a finding in a header is shown once,
# not once per unit that includes it.
findings_only() {
  sed -e 's/\x1b\[[0-9;]*m//g' -e '/^[^ ]*clang-tidy[-0-9]* --use-color /d' \
    -e '/^[0-9]* warnings\? generated\.$/d' -e '/^Suppressed [0-9]* warnings/d' -e '/^Use -header-filter=/d' |
    awk '/^[^ ]+:[0-9]+:[0-9]+: (warning|error): / { repeat = seen[$0]++ } !repeat'
}
if ! "$run_clang_tidy" -clang-tidy-binary "$clang_tidy" -p "$out" -j "$(nproc)" -quiet "^$root/" 2>&1 | findings_only
then
  echo "lint: clang-tidy has findings (above)"
  status=1
fi

mapfile -t files < <(find common platform clipfetch kindler tests bench -type f \
  \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' \) | sort)
echo "lint: clang-format over ${#files[@]} files"
if ! "$clang_format" --dry-run -Werror "${files[@]}"; then
  echo "lint: clang-format would change the files above; run: $clang_format -i FILE..."
  status=1
fi

# A suppression names its checks and says why: "// NOLINT(check-name): reason".
if grep -nE 'NOLINT' "${files[@]}" | grep -vE 'NOLINT(NEXTLINE|BEGIN|END)?\([^)]+\): [^ ]'; then
  echo "lint: a NOLINT above lacks its checks or its reason: // NOLINT(check-name): reason"
  status=1
fi

echo "lint: $([ $status -eq 0 ] && echo clean || echo FAILED) in $((SECONDS - start)) s"
exit $status

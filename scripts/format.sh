#!/usr/bin/env bash
# Formats the C++ sources git tracks with .clang-format. With --check nothing is changed: the files
# that differ from their formatted form are listed and the exit code is 1 when there are any.
# With --braces BUILD_DIR (a configured build with compile_commands.json) it first puts braces around
# every single-statement if, else, for and while body (clang-tidy; clang-format cannot), then formats.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
braces=""
case "${1:-}" in
  --check) check=1 ;;
  --braces)
    braces=${2:-}
    if [ ! -f "$braces/compile_commands.json" ]; then
      echo "format.sh: --braces needs a build folder with compile_commands.json" >&2
      exit 2
    fi
    ;;
  "") ;;
  *) echo "usage: scripts/format.sh [--check | --braces BUILD_DIR]" >&2; exit 2 ;;
esac

format=${CLANG_FORMAT:-clang-format}
if ! command -v "$format" >/dev/null; then
  echo "format.sh: $format not found (scripts/install-deps.sh installs clang-format)" >&2
  exit 2
fi

mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.ipp' ':!:tests/data/**')
if [ -n "$braces" ]; then
  # Every translation unit the build compiles, headers and .ipp files included; fixes are merged
  # once per place, however many units include it.
  root=$(pwd)
  run-clang-tidy -p "$braces" -j "$(nproc)" -quiet -fix -checks='-*,readability-braces-around-statements' \
    -header-filter="^$root/(apps|bench|capi|fuzz|gui|host|instruments|nav|plugin|sim|stream|tests)/" \
    "^$root/(apps|bench|capi|fuzz|gui|host|instruments|nav|plugin|sim|stream|tests)/" >/dev/null 2>&1 ||
    echo "format.sh: clang-tidy found errors in some units (GCC-only flags, clang's own warnings); the braces it could place are placed" >&2
fi
if [ "$check" -eq 0 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$format" -i
  exit 0
fi

# One clang-format per file, in parallel; a file is listed when its formatted form differs.
differ=$(printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$(nproc)" sh -c '"$0" "$1" | cmp -s - "$1" || echo "$1"' "$format" | sort)
if [ -n "$differ" ]; then
  echo "$differ"
  exit 1
fi

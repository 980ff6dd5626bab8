#!/usr/bin/env bash
# Runs the fuzz targets for longer than the test suite does, several at once, and reports each one's
# executions, time and coverage; findings are written to build/fuzz/artifacts/.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]     (default: 600 seconds, every target)
#
# FUZZ_JOBS sets how many run at once (default: half the cores, at most 6); FUZZ_FORKS=N gives each
# target N worker processes (libFuzzer's fork mode), for the slow ones. New inputs are kept in
# build/fuzz/corpus-<target>/ and used again by the next run. Exits non-zero on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/fuzz-common.sh

seconds=${1:-600}
shift || true
out=${ZNDI_BUILD_ROOT:-$root/build}
jobs=${FUZZ_JOBS:-$(( $(nproc) / 2 < 6 ? $(nproc) / 2 : 6 ))}
[ "$jobs" -ge 1 ] || jobs=1

command -v clang++ >/dev/null || { echo "fuzz: clang++ not found (scripts/install-deps.sh installs clang)"; exit 1; }
CC=clang CXX=clang++ cmake -S "$root" -B "$out/fuzz" -G Ninja "${fuzz_cmake_args[@]}" >"$out/fuzz.configure.log" 2>&1 \
  || { cat "$out/fuzz.configure.log"; exit 1; }
cmake --build "$out/fuzz" -j "$(nproc)" >"$out/fuzz.build.log" 2>&1 || { tail -n 60 "$out/fuzz.build.log"; exit 1; }

targets=()
if [ $# -gt 0 ]; then
  for t in "$@"; do targets+=("$out/fuzz/bin/$t"); done
else
  for f in "$out"/fuzz/bin/fuzz_*; do [ -x "$f" ] && targets+=("$f"); done
fi

fork=()
[ "${FUZZ_FORKS:-1}" -gt 1 ] && fork=(-fork="$FUZZ_FORKS")
echo "fuzzing ${#targets[@]} targets for $seconds s each, $jobs at once"
running=0
for f in "${targets[@]}"; do
  if [ $running -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
  t=$(basename "$f")
  fuzz_bounded "$f" "$seconds" "$root" "$out/fuzz" "$out/fuzz/$t.long.log" "${fork[@]}" &
  running=$((running + 1))
done
wait || true

status=0
for f in "${targets[@]}"; do
  t=$(basename "$f")
  log="$out/fuzz/$t.long.log"
  if grep -qE '^==[0-9]+==ERROR|^SUMMARY: |deadly signal|Test unit written|oom/timeout/crash: ([1-9][0-9]*/[0-9]+/[0-9]+|[0-9]+/[1-9][0-9]*/[0-9]+|[0-9]+/[0-9]+/[1-9])' "$log"; then
    echo "$t: FINDING (see $log)"; status=1
  else
    echo "$t: $(fuzz_figures "$log")"
  fi
done
exit $status

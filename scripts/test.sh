#!/usr/bin/env bash
# Installs what is missing, builds the three test configurations in parallel and runs
# their tests: a plain build (every test), AddressSanitizer + UndefinedBehaviorSanitizer
# (every test) and ThreadSanitizer (the tests labelled 'threads'). Then the fuzz targets
# run for a bounded time. Exits non-zero on any failure or sanitizer finding.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

jobs=$(nproc)
out=${ZNDI_BUILD_ROOT:-$root/build}
mkdir -p "$out"

configure() { # name, extra cmake args...
  local name=$1; shift
  cmake -S "$root" -B "$out/$name" -G Ninja -DZNDI_WERROR=ON "$@" >"$out/$name.configure.log" 2>&1 \
    || { cat "$out/$name.configure.log"; return 1; }
}

configure plain -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZNDI_BENCH=OFF &
p1=$!
configure asan -DCMAKE_BUILD_TYPE=Debug -DZNDI_SANITIZE=address,undefined -DZNDI_BENCH=OFF &
p2=$!
configure tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZNDI_SANITIZE=thread -DZNDI_THREAD_TESTS_ONLY=ON -DZNDI_BENCH=OFF &
p3=$!
fuzz_ok=0
if command -v clang++ >/dev/null; then
  CC=clang CXX=clang++ configure fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZNDI_FUZZ=ON -DZNDI_SANITIZE=address,undefined -DZNDI_TESTS=OFF -DZNDI_BENCH=OFF \
    -DZNDI_ONLY="capi;sim" -DZNDI_WERROR=OFF &
  p4=$!
  fuzz_ok=1
fi
wait $p1; wait $p2; wait $p3
if [ $fuzz_ok = 1 ]; then wait $p4 || fuzz_ok=0; fi

# The three builds share the cores; each gets all of them and the scheduler sorts it out.
build() { # name [targets...]
  local name=$1; shift
  if ! cmake --build "$out/$name" -j "$jobs" "$@" >"$out/$name.build.log" 2>&1; then
    tail -n 60 "$out/$name.build.log"; echo "build $name failed"; return 1
  fi
}
build plain & b1=$!
build asan & b2=$!
build tsan & b3=$!
status=0
wait $b1 || status=1
wait $b2 || status=1
wait $b3 || status=1
[ $status = 0 ] || exit 1

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
export QT_QPA_PLATFORM=offscreen

runtests() { # name
  echo "== tests: $1"
  (cd "$out/$1" && ctest --output-on-failure -j "$jobs" --timeout 300) || status=1
}
runtests tsan
runtests asan
runtests plain

if [ $fuzz_ok = 1 ] && build fuzz; then
  echo "== fuzz"
  for f in "$out"/fuzz/bin/fuzz_*; do
    [ -x "$f" ] || continue
    mkdir -p "$out/fuzz/corpus-$(basename "$f")"
    "$f" -max_total_time=5 -rss_limit_mb=2048 "$out/fuzz/corpus-$(basename "$f")" >"$out/fuzz/$(basename "$f").log" 2>&1 \
      || { tail -n 40 "$out/fuzz/$(basename "$f").log"; status=1; }
  done
fi
exit $status

#!/usr/bin/env bash
# Installs what is missing, builds the three test configurations in parallel and runs
# their tests: a plain build (every test), AddressSanitizer + UndefinedBehaviorSanitizer
# (every test) and ThreadSanitizer (the tests labelled 'threads'). Then the fuzz targets
# run for a bounded time, and the sources are checked against .clang-format. Exits non-zero on any
# failure, sanitizer finding or source out of style.
#
# --stress (or ZNDI_STRESS=1): builds only the plain configuration and runs its suite again and again,
# several runs at once, beside a CPU load, then lists each test that failed with its count; exits
# non-zero when any did. What it does is set by ZNDI_STRESS_RUNS (suite runs, 10), ZNDI_STRESS_PARALLEL
# (runs at once, 2), ZNDI_STRESS_LOAD (stress-ng CPU workers, one per usable core) and
# ZNDI_STRESS_CONFIGS (the configurations to stress, e.g. "plain asan"). On two cores:
#   taskset -c 0,1 bash scripts/test.sh --stress
set -euo pipefail
stress=${ZNDI_STRESS:-0}
for arg in "$@"; do
  case $arg in
    --stress) stress=1 ;;
    *) echo "usage: $0 [--stress]" >&2; exit 2 ;;
  esac
done
[ "$stress" = 0 ] || stress=1
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/fuzz-common.sh

bash scripts/install-deps.sh

jobs=$(nproc)
out=${ZNDI_BUILD_ROOT:-$root/build}
mkdir -p "$out"

# One style for every source (.clang-format); a second or two. Reported at the end with the rest.
format_ok=1
if [ $stress = 0 ] && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  bash scripts/format.sh --check >"$out/format.log" 2>&1 || format_ok=0
fi

configure() { # name, generator ("" for CMake's default), extra cmake args...
  local name=$1 gen=$2; shift 2
  local g=()
  [ -n "$gen" ] && g=(-G "$gen")
  # A folder configured with another generator cannot be reused.
  local cache="$out/$name/CMakeCache.txt"
  if [ -f "$cache" ] && ! grep -qx "CMAKE_GENERATOR:INTERNAL=${gen:-Unix Makefiles}" "$cache"; then
    rm -rf "${out:?}/$name"
  fi
  cmake -S "$root" -B "$out/$name" "${g[@]}" -DZNDI_WERROR=ON "$@" >"$out/$name.configure.log" 2>&1 \
    || { cat "$out/$name.configure.log"; return 1; }
}

build() { # name [targets...]
  local name=$1; shift
  if ! cmake --build "$out/$name" -j "$jobs" "$@" >"$out/$name.build.log" 2>&1; then
    tail -n 60 "$out/$name.build.log"; echo "build $name failed"; return 1
  fi
}

# Flags chosen for build time as much as for coverage: UBSan with optimisation doubles the
# compile time, so the sanitizer build runs at -O0; line tables are enough for the reports.
linker=()
if command -v ld.lld >/dev/null; then
  linker=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
          -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)
fi
common=(-DCMAKE_BUILD_TYPE=None -DZNDI_BENCH=OFF "${linker[@]}")
# The plain build uses CMake's default generator, as users build, so that nothing comes to
# depend on Ninja's habits (such as creating output folders by itself).
configure_named() { # name
  case $1 in
    plain) configure plain "" "${common[@]}" -DCMAKE_CXX_FLAGS="-O1" ;;
    asan) configure asan Ninja "${common[@]}" -DCMAKE_CXX_FLAGS="-O0 -g1" -DZNDI_SANITIZE=address,undefined ;;
    tsan) configure tsan Ninja "${common[@]}" -DCMAKE_CXX_FLAGS="-O1 -g1" -DZNDI_SANITIZE=thread \
            -DZNDI_THREAD_TESTS_ONLY=ON ;;
    *) echo "unknown configuration: $1 (plain, asan or tsan)" >&2; return 1 ;;
  esac
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
export QT_QPA_PLATFORM=offscreen

if [ $stress = 1 ]; then
  source scripts/stress-common.sh
  stress_suite "$out" "${ZNDI_STRESS_CONFIGS:-plain}"
  exit $?
fi

configure_named plain &
p1=$!
configure_named asan &
p2=$!
configure_named tsan &
p3=$!
# The fuzz targets are part of the suite: without clang (scripts/install-deps.sh installs it), or
# when they do not configure or build, the run fails; the other configurations still run.
fuzz_ok=1
p4=
if command -v clang++ >/dev/null; then
  CC=clang CXX=clang++ configure fuzz Ninja "${fuzz_cmake_args[@]}" &
  p4=$!
else
  echo "fuzz: FAILED: clang++ not found (scripts/install-deps.sh installs clang)"
  fuzz_ok=0
fi
wait $p1; wait $p2; wait $p3
if [ -n "$p4" ] && ! wait $p4; then
  echo "fuzz: FAILED: the fuzz targets did not configure (see $out/fuzz.configure.log)"
  fuzz_ok=0
fi

# The three builds share the cores; each gets all of them and the scheduler sorts it out.
build plain & b1=$!
build asan & b2=$!
build tsan & b3=$!
status=0
wait $b1 || status=1
wait $b2 || status=1
wait $b3 || status=1
[ $status = 0 ] || exit 1

runtests() { # name
  echo "== tests: $1"
  # Most tests wait on sockets and terminals, so a small machine still runs four at once.
  local n=$(( jobs < 4 ? 4 : jobs ))
  (cd "$out/$1" && ctest --output-on-failure -j "$n" --timeout 300) || status=1
}
runtests tsan
runtests asan
runtests plain

if [ $fuzz_ok = 1 ] && ! build fuzz; then
  echo "fuzz: FAILED: the fuzz targets did not build"
  fuzz_ok=0
fi
if [ $fuzz_ok = 1 ]; then
  echo "== fuzz"
  # Each target runs every committed input once, then fuzzes from them for a few seconds (the whole
  # stage takes about a minute; scripts/fuzz.sh runs longer).
  targets=0
  for f in "$out"/fuzz/bin/fuzz_*; do
    [ -x "$f" ] || continue
    targets=$((targets + 1))
    t=$(basename "$f")
    if ! fuzz_regression "$f" "$root" "$out/fuzz/$t.regression.log"; then
      tail -n 40 "$out/fuzz/$t.regression.log"; echo "fuzz: FAILED: $t on its committed corpus"; status=1
    elif ! fuzz_bounded "$f" 5 "$root" "$out/fuzz" "$out/fuzz/$t.log"; then
      tail -n 40 "$out/fuzz/$t.log"; echo "fuzz: FAILED: $t"; status=1
    else
      echo "$t: $(fuzz_figures "$out/fuzz/$t.log")"
    fi
  done
  if [ $targets = 0 ]; then
    echo "fuzz: FAILED: no fuzz target was built"
    fuzz_ok=0
  fi
fi
[ $fuzz_ok = 1 ] || status=1
if [ $format_ok = 0 ]; then
  echo "format: FAILED: these files differ from .clang-format's style (bash scripts/format.sh fixes them):"
  cat "$out/format.log"
  status=1
fi
exit $status

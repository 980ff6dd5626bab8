# The stress mode of scripts/test.sh (sourced from it: uses its configure_named and build). The suite
# of each configuration runs ZNDI_STRESS_RUNS times, ZNDI_STRESS_PARALLEL runs at once, beside
# stress-ng keeping every usable core busy; then each failed test is listed with the number of runs it
# failed in. A run's whole output stays in build/stress/<config>-<run>.log.

stress_suite() { # build root, configurations ("plain asan")
  local out=$1 configs=$2
  local runs=${ZNDI_STRESS_RUNS:-10} parallel=${ZNDI_STRESS_PARALLEL:-2}
  local cores
  cores=$(nproc)
  local load=${ZNDI_STRESS_LOAD:-$cores}
  # As many tests at once per run as the plain mode runs.
  local n=$(( cores < 4 ? 4 : cores ))
  local name
  if ! command -v stress-ng >/dev/null; then
    echo "stress: FAILED: stress-ng not found (scripts/install-deps.sh installs it)"
    return 1
  fi
  for name in $configs; do
    configure_named "$name" || return 1
    build "$name" || return 1
    # The test lists are discovered once here, not by the runs at once.
    (cd "$out/$name" && ctest -N >/dev/null) || return 1
  done

  # Only this run's configurations' logs go: another stress run (another configuration) may share the folder.
  local logs=$out/stress
  mkdir -p "$logs"
  for name in $configs; do rm -f "$logs/$name"-*.log; done
  local loadpid=
  if [ "$load" -gt 0 ]; then
    stress-ng --cpu "$load" --quiet &
    loadpid=$!
  fi
  trap '[ -n "$loadpid" ] && kill "$loadpid" 2>/dev/null; exit 130' INT TERM

  local filter=()
  [ -n "${ZNDI_STRESS_TESTS:-}" ] && filter=(-R "$ZNDI_STRESS_TESTS")
  local status=0
  for name in $configs; do
    echo "== stress: $name suite $runs times, $parallel at once, $n tests at once each, beside $load CPU workers" \
         "on $cores cores"
    local started=$SECONDS i pids=()
    for i in $(seq 1 "$runs"); do
      (cd "$out/$name" && ctest --output-on-failure -j "$n" --timeout 300 "${filter[@]}") \
        >"$logs/$name-$i.log" 2>&1 &
      pids+=($!)
      if [ ${#pids[@]} -ge "$parallel" ]; then
        wait "${pids[0]}" || true
        pids=("${pids[@]:1}")
      fi
    done
    for i in "${pids[@]}"; do wait "$i" || true; done

    # ctest's closing list: "  123 - Suite.Name (Failed)".
    local failed
    failed=$(for i in $(seq 1 "$runs"); do
               sed -n '/^The following tests FAILED:/,$p' "$logs/$name-$i.log" |
                 sed -n 's/^[[:space:]]*[0-9]\+ - \(.*\)$/\1/p' | sort -u
             done | sort | uniq -c | sort -rn || true)
    local total incomplete=0
    total=$(cat "$logs/$name"-*.log | awk '/tests passed, / {s += $4} END {print s + 0}')
    for i in $(seq 1 "$runs"); do
      grep -q "tests passed, " "$logs/$name-$i.log" || incomplete=$((incomplete + 1))
    done
    echo "stress: $name: $runs runs in $((SECONDS - started)) s, $total test runs failed" \
         "(logs in $logs/$name-N.log)"
    if [ -n "$failed" ]; then
      echo "$failed" | while read -r count test; do echo "  $test: failed in $count of $runs runs"; done
      status=1
    fi
    if [ $incomplete -gt 0 ]; then
      echo "  $incomplete runs did not finish their summary"
      status=1
    fi
  done
  if [ -n "$loadpid" ]; then
    kill "$loadpid" 2>/dev/null || true
    wait "$loadpid" 2>/dev/null || true
  fi
  trap - INT TERM
  return $status
}

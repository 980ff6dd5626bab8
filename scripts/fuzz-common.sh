# Shared by test.sh and fuzz.sh (sourced): how the fuzz build is configured, and each target's flags.

# The fuzz build: the libraries the targets read with, under AddressSanitizer and UBSan.
fuzz_cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZNDI_FUZZ=ON -DZNDI_SANITIZE=address,undefined
                 -DZNDI_TESTS=OFF -DZNDI_BENCH=OFF "-DZNDI_ONLY=host;capi;nav;sim" -DZNDI_WERROR=OFF)

# The longest input a target can really be given. libFuzzer's default (4096 bytes) would keep the
# framer from ever growing its buffer or meeting a reply that is too long (replies reach 65,544 bytes).
fuzz_max_len() { # target
  case $1 in
    fuzz_framer) echo 73801 ;;        # mode byte, the longest reply and the framer's slack, and more
    fuzz_bx) echo 65537 ;;            # option, the largest body
    fuzz_bx2) echo 65553 ;;           # the longest reply inside a stream packet with a short ID
    fuzz_tx) echo 65546 ;;            # option, the longest reply
    fuzz_capture) echo 65536 ;;
    fuzz_workspace) echo 65536 ;;     # real workspaces are a few kilobytes; the reader's limits are tested apart
    fuzz_sim_commands) echo 16384 ;;  # a session of commands
    fuzz_port_handles) echo 4099 ;;   # selector, option, a PHSR reply for every handle and more
    fuzz_rom_file) echo 1100 ;;       # the reader takes 1024 bytes
    fuzz_track_options) echo 4096 ;;
    fuzz_igtl_requests) echo 8192 ;; # requests the server reads (4096-byte bodies), and more
    *) echo 4096 ;;
  esac
}

# Sets the array fuzz_target_flags for a target.
fuzz_flags() { # target root
  fuzz_target_flags=(-max_len="$(fuzz_max_len "$1")" -rss_limit_mb=2048)
  if [ -f "$2/fuzz/dict/$1.dict" ]; then fuzz_target_flags+=(-dict="$2/fuzz/dict/$1.dict"); fi
}

# Runs every committed input of a target once: the regression pass.
fuzz_regression() { # binary root log
  local t seeds
  t=$(basename "$1")
  seeds=("$2/fuzz/corpus/$t"/*)
  [ -e "${seeds[0]}" ] || { echo "no committed corpus" >"$3"; return 0; }
  "$1" -rss_limit_mb=2048 "${seeds[@]}" >"$3" 2>&1
}

# Fuzzes for a while from the committed corpus; new inputs go to the build's corpus folder, findings
# to its artifacts folder.
fuzz_bounded() { # binary seconds root out log [extra libFuzzer flags...]
  local f=$1 seconds=$2 root=$3 out=$4 log=$5 t
  shift 5
  t=$(basename "$f")
  mkdir -p "$out/corpus-$t" "$out/artifacts"
  local seeds=()
  [ -d "$root/fuzz/corpus/$t" ] && seeds=("$root/fuzz/corpus/$t")
  fuzz_flags "$t" "$root"
  "$f" "${fuzz_target_flags[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$t-" "$@" "$out/corpus-$t" "${seeds[@]}" >"$log" 2>&1
}

# One line of figures from a bounded run's log: executions, seconds, coverage, features, corpus.
fuzz_figures() { # log
  local runs secs cov
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$1" | tail -n 1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$1" | tail -n 1)
  cov=$(grep -E '^#[0-9]+' "$1" | tail -n 1 | sed -n 's/.*\(cov: [0-9]* ft: [0-9]* corp: [0-9]*\/[0-9a-zA-Z]*\).*/\1/p')
  # Fork mode prints no final stats; its progress lines carry the totals of every worker.
  if [ -z "$runs" ]; then
    local last
    last=$(grep -E '^#[0-9]+: cov:' "$1" | tail -n 1)
    runs=$(sed -n 's/^#\([0-9]*\):.*/\1/p' <<<"$last")
    secs=$(sed -n 's/.* time: \([0-9]*\)s.*/\1/p' <<<"$last")
    cov=$(sed -n 's/.*\(cov: [0-9]* ft: [0-9]* corp: [0-9]*\).*/\1/p' <<<"$last")
  fi
  echo "executions ${runs:-?} in ${secs:-?} s, ${cov:-no coverage line}"
}

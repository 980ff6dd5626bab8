#!/usr/bin/env bash
# Pivot calibration through the whole system, seeded: for each seed, ndi-sim pivots tool 0 about a known
# tip and ndi-track pivot calibrates it over loopback TCP for 20 s (60 Hz). Prints each run's tip error
# and RMS, then the 95th percentile of the tip error. Runs PARALLEL seeds at a time.
#   bench/nav/pivot_over_the_wire.sh BUILD_DIR [RUNS] [PARALLEL] [NOISE_MM] [RANGE_DEG]
set -euo pipefail
build=${1:?build folder}
runs=${2:-50}
parallel=${3:-10}
noise=${4:-0.25}
range=${5:-30}
tip="2.5,-1,-170"
at="-20,15,-1450"
roms="$build/share/ndi-track/roms"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

one() {
  local seed=$1 dir="$work/$1"
  mkdir -p "$dir"
  "$build/bin/ndi-sim" --system vega --listen 127.0.0.1:0 --seed "$seed" \
    --pivot "0:tip=$tip:at=$at:noise=$noise:range=$range" >"$dir/sim.out" 2>&1 &
  local sim=$!
  while ! grep -q listening "$dir/sim.out" 2>/dev/null; do sleep 0.05; done
  local port
  port=$(awk '{print $4}' "$dir/sim.out")
  "$build/bin/ndi-track" --device 127.0.0.1 --ip-port "$port" --rom "$roms/tool_8700339.rom" \
    --rom "$roms/tool_8700340.rom" pivot --tool tool_8700339 --seconds 20 -o "$dir/tips.json" \
    >"$dir/out" 2>"$dir/err" || true
  kill "$sim"
  wait "$sim" 2>/dev/null || true
  python3 - "$dir/tips.json" "$seed" "$tip" <<'PY'
import json, math, sys
path, seed, tip = sys.argv[1], sys.argv[2], [float(v) for v in sys.argv[3].split(",")]
try:
    e = json.load(open(path))["tools"][0]
except Exception:
    print(f"seed {seed} refused")
    sys.exit()
err = math.dist(e["tip"], tip)
print(f"seed {seed} tip_error_mm {err:.4f} rms_mm {e['rms_mm']:.4f} poses {e['poses_used']} range_deg {e['rotation_range_deg']}")
PY
}

for ((s = 1; s <= runs; s += parallel)); do
  for ((k = s; k < s + parallel && k <= runs; ++k)); do one "$k" >"$work/result.$k" & done
  wait
done
cat "$work"/result.* | sort -k2 -n
cat "$work"/result.* | python3 -c '
import sys
rows = [l.split() for l in sys.stdin if "tip_error_mm" in l]
errs = sorted(float(r[3]) for r in rows)
ratios = sorted(float(r[5]) / '"$noise"' for r in rows)
n = len(errs)
print(f"{n} calibrated; tip error mm p50 {errs[n // 2]:.4f} p95 {errs[max(0, -(-95 * n // 100) - 1)]:.4f} max {errs[-1]:.4f}")
print(f"printed RMS / noise: min {ratios[0]:.3f} max {ratios[-1]:.3f}")
'

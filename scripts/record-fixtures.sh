#!/usr/bin/env bash
# Records the replay fixtures of tests/data/captures again: each a session of ndi-track against the
# simulator (seed 7), its capture (*.ndicap) and the CSV the live run wrote (*.csv). The end-to-end
# tests replay each capture and expect that CSV in every column.
#   bash scripts/record-fixtures.sh [BUILD_DIR]     (default build/dev)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/dev}/bin
out=tests/data/captures
roms=tests/data/roms
tmp=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$tmp"' EXIT

# sim NAME ARGS...: starts ndi-sim, waits for its "listening" line, sets $endpoint.
sim() {
  local name=$1; shift
  "$bin/ndi-sim" --seed 7 "$@" >"$tmp/$name.sim" 2>&1 &
  for _ in $(seq 100); do grep -q '^listening' "$tmp/$name.sim" && break; sleep 0.05; done
  endpoint=$(grep '^listening' "$tmp/$name.sim" | head -1)
}

record() {
  local name=$1 seconds=$2; shift 2
  "$bin/ndi-track" "$@" --duration "$seconds" --format csv -o "$out/$name.csv" --capture "$out/$name.ndicap"
}

# Below API revision G.003: polled with BX, as the divergence tests expect.
sim vega --system vega --api-revision G.002.005 --listen 127.0.0.1:0
record vega-tcp 6 --device 127.0.0.1 --ip-port "${endpoint##* }" \
  --rom $roms/tool_8700339.rom --rom $roms/tool_8700340.rom
sim vicra --system vicra --pty --missing 0:40-70
pty=${endpoint##* }
record vicra-pty 15 -a NDITracking.PolarisVicraTrackingStream --device "$pty" --serial-ports "$pty" \
  --rom $roms/tool_8700339.rom
sim aurora --system aurora --pty
pty=${endpoint##* }
record aurora-pty 20 -a NDITracking.AuroraTrackingStream --device "$pty" --serial-ports "$pty"
ls -l $out

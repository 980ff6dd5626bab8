#!/usr/bin/env bash
# Builds the Debian package of the runner, the simulator and the plugin module:
#   bash scripts/package-deb.sh          -> build/package/ndi-track_VERSION_ARCH.deb
# A release build without tests, benchmarks or debug information, then `cpack -G DEB`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
out=${ZNDI_BUILD_ROOT:-build}/package
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release -DZNDI_TESTS=OFF -DZNDI_BENCH=OFF >/dev/null
cmake --build "$out" -j"$(nproc)"
(cd "$out" && cpack -G DEB)
ls "$out"/*.deb

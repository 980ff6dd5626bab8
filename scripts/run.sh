#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: the runner streaming poses
# from the built-in simulator. Extra arguments go to the runner.
set -euo pipefail
cd "$(dirname "$0")/.."
# Standard output carries only the poses (`bash scripts/run.sh > poses.csv`): everything else goes to
# standard error.
bash scripts/install-deps.sh >&2
cmake -S . -B build/main -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZNDI_TESTS=OFF -DZNDI_BENCH=OFF >/dev/null
# Only the runner (which pulls in the plugin module) and the simulator command.
cmake --build build/main -j "$(nproc)" --target ndi-track ndi-sim >&2
exec build/main/bin/ndi-track "$@"

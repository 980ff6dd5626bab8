#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; skips what is installed.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  clang clang-format libclang-rt-dev lld
  qtbase5-dev qtbase5-dev-tools
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  zlib1g-dev
  libopenigtlink-dev
  libinsighttoolkit5-dev
  stress-ng
  file dpkg-dev # CPack's DEB generator (scripts/package-deb.sh)
  libeigen3-dev
  libcli11-dev
  pybind11-dev python3-dev python3-numpy python3-pytest
  help2man # the manual pages, from --help
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
# Another apt run (an unattended upgrade, a second build) holds the lock for a while: wait for it.
lock=(-o DPkg::Lock::Timeout=600)
"${sudo_cmd[@]}" apt-get "${lock[@]}" update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"

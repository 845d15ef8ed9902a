#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# when they are missing.
set -euo pipefail
packages=(
  build-essential cmake pkg-config g++-multilib
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libzip-dev libdeflate-dev libisal-dev
  libsqlite3-dev libgmime-3.0-dev libcli11-dev
  python3 zip unzip p7zip-full time
  mutt libpython3.11-testsuite
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# when they are missing. With --windows also the cross tools for the 32-bit
# Windows build and Wine to run its tests (Wine's 32-bit side comes from the
# i386 architecture, added when it is not there yet).
set -euo pipefail
packages=(
  build-essential cmake pkg-config g++-multilib
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libzip-dev libdeflate-dev libisal-dev
  libsqlite3-dev libgmime-3.0-dev libcli11-dev
  python3 zip unzip p7zip-full time
  mutt libpython3.11-testsuite
)
windows=0
[ "${1:-}" = --windows ] && windows=1
if [ $windows = 1 ]; then
  # googletest: the sources the cross build compiles GoogleTest from.
  packages+=(g++-mingw-w64-i686 mingw-w64-tools libz-mingw-w64-dev libwine-dev googletest
    wine wine32:i386 wixl)
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ $windows = 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

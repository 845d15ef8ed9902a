#!/usr/bin/env bash
# Cross-builds the 64-bit Windows binaries into build-win64/ (or $1, with
# further CMake options after it). libzip and libdeflate for the target are
# built from Debian's sources first when the cache does not hold them yet.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-win64}
shift || true
libs=$(bash scripts/deps.sh --windows-libs x86_64-w64-mingw32)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-x86_64-w64-mingw32.cmake" \
  -DNELVIK_WIN32_LIBS="$libs" "$@" >/dev/null
cmake --build "$dir" -j"${NELVIK_JOBS:-$(nproc)}"

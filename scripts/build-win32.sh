#!/usr/bin/env bash
# Cross-builds the 32-bit Windows binaries into build-win32/ (or $1, with
# further CMake options after it).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-win32}
shift || true
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-i686-w64-mingw32.cmake" "$@" >/dev/null
cmake --build "$dir" -j"${NELVIK_JOBS:-$(nproc)}"

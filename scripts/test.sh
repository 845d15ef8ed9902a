#!/usr/bin/env bash
# Everything CI checks: the tests, the 32-bit and 64-bit Windows builds and
# their tests under Wine, the same Linux tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the record layouts on each target.
# Then the fuzz targets, for a short while each.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --windows
jobs=${NELVIK_JOBS:-$(nproc)}

bash scripts/build.sh build
(cd build && ctest --output-on-failure -j"$jobs")

bash scripts/build-win32.sh build-win32
bash scripts/test-win32.sh build-win32
bash scripts/build-win64.sh build-win64
bash scripts/test-win64.sh build-win64

bash scripts/build.sh build-asan -DNELVIK_SANITIZE=ON
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs")

bash scripts/layout.sh

# The fuzz targets, a few seconds each, in a clang build of their own.
bash scripts/fuzz.sh build-fuzz

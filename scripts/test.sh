#!/usr/bin/env bash
# Everything CI checks: the tests, the 32-bit and 64-bit Windows builds and
# their tests under Wine, the same Linux tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the record layouts on each target, and the fuzz
# targets for a short while each.
#
# Quiet: one line per step, each step's output in a log of its own (a step
# that fails shows the end of it and names it; NELVIK_VERBOSE=1 shows
# everything). It ends with the count of tests and one line saying what ran
# and passed on each platform, and why anything was skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/quiet.sh
start=$SECONDS
jobs=${NELVIK_JOBS:-$(nproc)}

step "packages" build/packages.log bash scripts/deps.sh --windows

bash scripts/build.sh build
step "Linux tests" build/ctest.log \
  ctest --test-dir build --output-on-failure -j"$jobs" --output-junit "$PWD/build/ctest.xml"

step "build build-win32" build-win32/build.log bash scripts/build-win32.sh build-win32
step "Windows 32-bit tests under Wine" build-win32/ctest.log bash scripts/test-win32.sh build-win32
step "build build-win64" build-win64/build.log bash scripts/build-win64.sh build-win64
step "Windows 64-bit tests under Wine" build-win64/ctest.log bash scripts/test-win64.sh build-win64

bash scripts/build.sh build-asan -DNELVIK_SANITIZE=ON
step "ASan/UBSan tests" build-asan/ctest.log \
  env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --output-junit "$PWD/build-asan/ctest.xml"

step "layouts" build/layout.log bash scripts/layout.sh

# The fuzz targets, a few seconds each, in a clang build of their own.
step "fuzz targets" build-fuzz/fuzz.log bash scripts/fuzz.sh build-fuzz

python3 scripts/test-summary.py --seconds $((SECONDS - start)) \
  --junit Linux build/ctest.xml --junit ASan/UBSan build-asan/ctest.xml \
  --ctest-log "Windows 32-bit under Wine" build-win32/ctest.log \
  --ctest-log "Windows 64-bit under Wine" build-win64/ctest.log \
  --layouts build/layout.log --fuzz build-fuzz/fuzz.log

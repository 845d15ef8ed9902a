#!/usr/bin/env bash
# Builds the pass benchmark (if needed), makes the typical five-attachment
# message of the benchmark corpus and times the whole zipping pass on it
# against zip -6 making the same archives.
#   bash bench/pass/run.sh [--rounds N] [--ignore TEXT]
# BUILD chooses the build folder (default build-bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build-bench}
bash "$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
jobs=$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))
cmake --build "$build" --target pass_bench Dorrin -j"$jobs" >/dev/null
corpus=$(mktemp -d "${TMPDIR:-/tmp}/nelvik-corpus-XXXXXX")
trap 'rm -rf "$corpus"' EXIT
python3 "$root/bench/corpus.py" "$corpus" --large-mb 0
"$build/bin/pass_bench" "$@" "$corpus"/message/*

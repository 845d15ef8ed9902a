#!/usr/bin/env bash
# Builds the pass benchmark (if needed), makes the typical five-attachment
# message of the benchmark corpus and times the whole zipping pass on it
# against zip -6 making the same archives.
#   bash bench/pass/run.sh [--rounds N] [--ignore TEXT]
# BUILD chooses the build folder (default build-bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
bench_build pass_bench Dorrin
corpus=$(mktemp -d "${TMPDIR:-/tmp}/nelvik-corpus-XXXXXX")
trap 'rm -rf "$corpus"' EXIT
python3 "$root/bench/corpus.py" "$corpus" --large-mb 0 --small 0
"$build/bin/pass_bench" "$@" "$corpus"/message/*

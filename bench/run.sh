#!/usr/bin/env bash
# Builds what the benchmark needs (if missing), makes the corpus in a
# temporary folder and prints the table of ratios.
#   bash bench/run.sh [--large-mb N] [--rounds N]   (N MiB: the large text file)
# BUILD chooses the build folder (default build-bench); KEEP_CORPUS=1 keeps it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
large_mb=1024
rounds=5
while [ $# -gt 0 ]; do
  case $1 in
    --large-mb) large_mb=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "usage: bench/run.sh [--large-mb N] [--rounds N]" >&2; exit 2 ;;
  esac
done
. "$root/bench/lib.sh"
bench_build Dorrin zip_each
# The nelvik command is used when it builds and knows --each; else the driver.
if cmake --build "$build" --target help | grep -c '^\.\.\. nelvik$' >/dev/null; then
  cmake --build "$build" --target nelvik -j"$bench_jobs" >/dev/null 2>&1 ||
    { echo "nelvik does not build here; using the zip_each driver" >&2; rm -f "$build/bin/nelvik"; }
fi
corpus=$(mktemp -d "${TMPDIR:-/tmp}/nelvik-corpus-XXXXXX")
[ "${KEEP_CORPUS:-0}" = 1 ] || trap 'rm -rf "$corpus"' EXIT
echo "making the corpus in $corpus ..." >&2
python3 "$root/bench/corpus.py" "$corpus" --large-mb "$large_mb"
python3 "$root/bench/bench.py" "$build/bin" "$corpus" --rounds "$rounds"

#!/usr/bin/env bash
# Builds what the benchmark needs (if missing), makes the corpus in a
# temporary folder and prints one table of ratios: nelvik zip --each against
# pigz, zip -6 and cp on each set, the whole nelvik send of the typical
# message against zip --each of its files, and Dorrin.dll under Wine against
# libDorrin.so, both bitnesses.
#   bash bench/run.sh [--large-mb N] [--rounds N] [--no-wine]   (N MiB: the large text file)
# BUILD chooses the build folder (default build-bench); the Windows build is
# made in build-win32 and build-win64 (skipped with --no-wine); KEEP_CORPUS=1
# keeps the corpus.
# Run under `taskset -c 0,1` to measure on two cores: every tool then gets
# those two.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
large_mb=1024
rounds=5
wine=1
while [ $# -gt 0 ]; do
  case $1 in
    --large-mb) large_mb=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --no-wine) wine=0; shift ;;
    *) echo "usage: bench/run.sh [--large-mb N] [--rounds N] [--no-wine]" >&2; exit 2 ;;
  esac
done
. "$root/bench/lib.sh"
[ "$wine" = 0 ] || bash "$root/scripts/deps.sh" --windows
bench_build Dorrin zip_each nelvik nelvik_addin nelvik_mime
if [ "$wine" = 1 ]; then
  NELVIK_JOBS=$bench_jobs bash "$root/scripts/build-win32.sh" "$root/build-win32" >/dev/null
  NELVIK_JOBS=$bench_jobs bash "$root/scripts/build-win64.sh" "$root/build-win64" >/dev/null
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/nelvik-bench-XXXXXX")
corpus=$work/corpus
if [ "${KEEP_CORPUS:-0}" = 1 ]; then
  corpus=$(mktemp -d "${TMPDIR:-/tmp}/nelvik-corpus-XXXXXX")
  echo "the corpus stays in $corpus" >&2
fi
args=()
if [ "$wine" = 1 ]; then
  bench_wine_prefix "$work" 64  # the prefixes in $work; its trap removes $work
  args+=(--wine "$root/build-win32/bin/zip_each.exe" --wine64 "$root/build-win64/bin/zip_each.exe"
    --wine64-env "$work/prefix64:$root/scripts/wine64/wine")
else
  trap 'rm -rf "$work"' EXIT
fi
echo "making the corpus in $corpus ..." >&2
python3 "$root/bench/corpus.py" "$corpus" --large-mb "$large_mb"
# The send runs against a throwaway registry, profile and temporary folder
# (with Wine, the one its prefix uses).
mkdir -p "$work/tmp" "$work/config"
export NELVIK_REGISTRY="$work/registry.db" XDG_CONFIG_HOME="$work/config"
[ "$wine" = 1 ] || export TMPDIR="$work/tmp"
unset NELVIK_PROFILE NELVIK_ARCHIVER
"$build/bin/nelvik" install >/dev/null
python3 "$root/bench/bench.py" "$build/bin" "$corpus" --rounds "$rounds" --send "${args[@]}"

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in a build of their own ($1, default
# build-fuzz) and runs each for a short, bounded time (NELVIK_FUZZ_SECONDS,
# default 10): first every kept regression case of fuzz/regressions/TARGET/,
# then new inputs grown from fuzz/seeds/TARGET/. An input that makes a target
# fail is written to fuzz/regressions/TARGET/ (keep it: it is run every time
# from then on) and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-fuzz}
seconds=${NELVIK_FUZZ_SECONDS:-10}
jobs=${NELVIK_JOBS:-$(nproc)}
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNELVIK_FUZZ=ON \
  -DNELVIK_TESTS=OFF >/dev/null
cmake --build "$dir" -j"$jobs" --target mime_fuzz names_fuzz archive_check_fuzz nelvik_mime >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export TMPDIR=$tmp
for target in mime names archive_check; do
  fuzzer=$dir/bin/${target}_fuzz
  regressions=fuzz/regressions/$target
  mkdir -p "$regressions" "$tmp/corpus-$target"
  if compgen -G "$regressions/*" >/dev/null; then
    "$fuzzer" -runs=1 "$regressions"/* >"$tmp/$target-regressions.log" 2>&1 || {
      tail -n 40 "$tmp/$target-regressions.log" >&2
      echo "fuzz.sh: $target fails on a kept regression case" >&2
      exit 1
    }
  fi
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$regressions/" "$tmp/corpus-$target" "fuzz/seeds/$target" \
    >"$tmp/$target.log" 2>&1 || {
    tail -n 60 "$tmp/$target.log" >&2
    echo "fuzz.sh: $target failed; the input is in $regressions/" >&2
    exit 1
  }
  echo "fuzz $target: $(grep -o 'stat::number_of_executed_units: [0-9]*' "$tmp/$target.log" | grep -o '[0-9]*$' || true) runs in ${seconds} s, $(ls "$tmp/corpus-$target" | wc -l) new inputs, no failure"
done

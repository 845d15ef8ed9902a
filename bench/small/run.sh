#!/usr/bin/env bash
# nelvik send of many small attachments against a zip -6 loop over the same
# files.
#   bash bench/small/run.sh [--files N] [--kb N] [--rounds N]
# BUILD chooses the build folder (default build-bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build-bench}
bash "$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
jobs=$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))
cmake --build "$build" --target nelvik nelvik_addin nelvik_mime Dorrin -j"$jobs" >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/nelvik-small-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tmp" "$work/config"
export NELVIK_REGISTRY="$work/registry.db" XDG_CONFIG_HOME="$work/config" TMPDIR="$work/tmp"
unset NELVIK_PROFILE NELVIK_ARCHIVER
"$build/bin/nelvik" install >/dev/null
python3 "$root/bench/small/small_bench.py" "$build/bin/nelvik" "$work" "$@"

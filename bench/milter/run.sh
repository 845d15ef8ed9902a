#!/usr/bin/env bash
# nelvik milter behind a private Postfix on loopback (as root: Postfix's
# master needs it): messages per second through the relay with and without
# the milter (typical and small messages, 1, 8 and 32 connections), the road
# alone, the milter's peak memory, and one 1 GB attachment.
#   bash bench/milter/run.sh [--rounds N] [--large-mb N]
# With --faults: the milter and workers killed under load behind an internal
# mail server; lost, doubled and unzipped messages counted.
#   bash bench/milter/run.sh --faults [--messages N]
# BUILD chooses the build folder (default build-bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
bench_build nelvik nelvik_addin nelvik_mime Dorrin
work=$(mktemp -d "${TMPDIR:-/tmp}/nelvik-milter-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/corpus.py" "$work/corpus" --large-mb 0
python3 "$root/bench/milter/milter_bench.py" "$build/bin" "$root" "$work/corpus" "$work" "$@"

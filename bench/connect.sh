#!/usr/bin/env bash
# The add-in's connection time as the client measures it (bench/connect_time.cpp),
# in a throwaway registry and profile with the add-in installed.
#   bash bench/connect.sh [--starts N] [--processes M]
# BUILD chooses the build folder (default build-bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
bench_build connect_time nelvik nelvik_addin
home=$(mktemp -d "${TMPDIR:-/tmp}/nelvik-connect-XXXXXX")
trap 'rm -rf "$home"' EXIT
export NELVIK_REGISTRY="$home/registry.db" XDG_CONFIG_HOME="$home/config"
unset NELVIK_PROFILE
"$build/bin/nelvik" install >/dev/null
"$build/bin/connect_time" "$@"

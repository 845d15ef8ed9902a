#!/usr/bin/env bash
# Configures and builds into build/ (or $1, with further CMake options after
# it), quietly: one line, the compiler's output in $1/build.log (shown when
# the build fails; NELVIK_VERBOSE=1 shows it as it comes).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/quiet.sh
dir=${1:-build}
shift || true
# (Chained: a step runs with errexit off.)
configure_and_build() {
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" &&
    cmake --build "$dir" -j"${NELVIK_JOBS:-$(nproc)}"
}
step "build $dir" "$dir/build.log" configure_and_build "$@"

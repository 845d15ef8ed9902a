#!/usr/bin/env bash
# Compiles the records that cross binary interfaces for each target whose
# layout they must keep, where their static_asserts check the offsets and
# sizes: a 32-bit x86 target (the interface's own layouts), and both Windows
# targets with their own headers (32-bit Windows, and 64-bit Windows with
# pointer-sized fields, naturally aligned).
set -euo pipefail
cd "$(dirname "$0")/.."
compilers=("g++ -m32" "i686-w64-mingw32-g++-posix" "x86_64-w64-mingw32-g++-posix")
for compiler in "${compilers[@]}"; do
  for h in archiver/zipdll.h platform/com_types.h settings/tamrel_settings.h; do
    printf '#include "%s"\n' "$h" | $compiler -std=c++20 -I. -x c++ -fsyntax-only -
    echo "layout checked for ${compiler#g++ }: $h"
  done
done

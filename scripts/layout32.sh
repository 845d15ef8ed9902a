#!/usr/bin/env bash
# Compiles the records that cross binary interfaces for a 32-bit target, where
# their static_asserts check the offsets and sizes of the Windows layouts.
set -euo pipefail
cd "$(dirname "$0")/.."
for h in archiver/zipdll.h platform/com_types.h $(ls settings/tamrel_settings.h 2>/dev/null); do
  printf '#include "%s"\n' "$h" | g++ -m32 -std=c++20 -I. -x c++ -c - -o /dev/null
  echo "32-bit layout checked: $h"
done

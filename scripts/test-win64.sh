#!/usr/bin/env bash
# The 64-bit Windows build's checks and tests under Wine (scripts/test-windows.sh).
exec bash "$(dirname "$0")/test-windows.sh" "${1:-build-win64}"

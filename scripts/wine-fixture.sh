#!/usr/bin/env bash
# The Wine side of the Windows build's CTest run (see the top CMakeLists.txt).
#   wine-fixture.sh setup RUN    a fresh prefix in RUN/prefix, Wine's temp and
#                                server folders in RUN/tmp, one server kept up
#                                for every test program of the run
#   wine-fixture.sh cleanup RUN  checks the archives the tests left with tools
#                                written elsewhere, stops the server, removes RUN
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
what=$1 run=$2
export WINEPREFIX=$run/prefix TMPDIR=$run/tmp WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY
case "$what" in
  setup)
    [ -d "$run" ] && { wineserver -k 2>/dev/null || true; rm -rf "$run"; }
    mkdir -p "$TMPDIR"
    wineboot -i >/dev/null 2>&1
    # wineboot returns with its server still up, one that ends as soon as no
    # program runs (Debian's script starts it with -p0), and with the new
    # prefix's set-up still going on: 'wineserver -p' would find that server
    # and change nothing, so every test program started a server of its own
    # and one could start while the last was ending. Its end is waited for,
    # then the run's one persistent server is started.
    timeout 120 wineserver -w 2>/dev/null || true
    wineserver -p </dev/null >/dev/null 2>&1 || true
    # The helpers the server keeps for the prefix (its services, the desktop)
    # are started now, on no test's streams: each keeps the standard streams
    # of the program that started it, and would hold a test's output open
    # (CTest waits for it) for as long as the server runs.
    wineboot </dev/null >/dev/null 2>&1 || true
    ;;
  cleanup)
    status=0
    if [ -f "$WINEPREFIX/archives/manifest.txt" ]; then
      python3 "$root/scripts/check-win32-archives.py" "$WINEPREFIX/archives" || status=1
    fi
    wineserver -k 2>/dev/null || true
    rm -rf "$run"
    exit $status
    ;;
  *)
    echo "usage: wine-fixture.sh setup|cleanup RUN" >&2
    exit 2
    ;;
esac

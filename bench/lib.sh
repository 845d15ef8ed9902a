# Sourced by the benchmark scripts, after they set $root (the repository).

# Half the cores for building: the benchmark itself runs on all of them.
bench_jobs=$(($(nproc) / 2 > 0 ? $(nproc) / 2 : 1))

# bench_build TARGET...: installs what is missing, then builds the targets in
# $build (BUILD, default build-bench), quietly.
build=${BUILD:-$root/build-bench}
bench_build() {
  bash "$root/scripts/deps.sh"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target "$@" -j"$bench_jobs" >/dev/null
}

# bench_wine_prefix WORK [64]: a throwaway Wine prefix in WORK/prefix, silent
# and headless, with one server for every program of the run (its socket
# folder in WORK/tmp, where Wine makes it under $TMPDIR); with 64, also a
# 64-bit one in WORK/prefix64 for the 64-bit build (started by wine64, as the
# 64-bit tests do). The prefixes, their servers and WORK go when the script
# ends.
bench_wine_prefix() {
  local work=$1
  mkdir -p "$work/tmp"
  export WINEPREFIX=$work/prefix TMPDIR=$work/tmp WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
  # shellcheck disable=SC2064  # WORK is fixed now
  trap "wineserver -k 2>/dev/null || true; WINEPREFIX='$work/prefix64' wineserver -k 2>/dev/null || true; rm -rf '$work'" EXIT
  bench_wine_boot wine
  [ "${2:-}" != 64 ] || WINEPREFIX=$work/prefix64 bench_wine_boot "$root/scripts/wine64/wine"
}

# bench_wine_boot WINE: makes the prefix $WINEPREFIX with WINE and starts its
# one server. As in the tests' fixture: wineboot's server ends whenever no
# program runs, so its end is waited for before the persistent one is started.
bench_wine_boot() {
  "$1" wineboot -i >/dev/null 2>&1
  timeout 120 wineserver -w 2>/dev/null || true
  wineserver -p 2>/dev/null || true
}

#!/usr/bin/env bash
# Runs the Windows test programs of build-win32/ (or $1) under Wine, in a
# throwaway prefix of their own: its registry, temp folder and file system
# are the ones the tests meet. Headless (no display: message boxes go through
# the tests' recording presenter) and silent (WINEDEBUG=-all). One server
# serves every program of the run, so each start after the first is cheap.
set -euo pipefail
cd "$(dirname "$0")/.."
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY

dir=${1:-build-win32}

# Every binary imports Windows' own DLLs and ours only: the run time, the
# thread library and zlib are linked in.
system_dlls=" kernel32.dll msvcrt.dll advapi32.dll user32.dll gdi32.dll ole32.dll oleaut32.dll shell32.dll "
own_dlls=" $(cd "$dir/bin" && ls -- *.dll 2>/dev/null | tr '[:upper:]' '[:lower:]' | tr '\n' ' ') "
for binary in "$dir"/bin/*.exe "$dir"/bin/*.dll; do
  for dll in $(i686-w64-mingw32-objdump -p "$binary" | awk '/DLL Name:/ {print tolower($3)}'); do
    case "$system_dlls$own_dlls" in
      *" $dll "*) ;;
      *) echo "$(basename "$binary") imports $dll, which is neither Windows' nor ours" >&2; exit 1 ;;
    esac
  done
done
# The add-in exports the four entry points of an in-process server, under
# their plain names, and nothing else.
if [ -f "$dir/bin/Nelvik.dll" ]; then
  exports=$(i686-w64-mingw32-objdump -p "$dir/bin/Nelvik.dll" |
    sed -n '/Ordinal\/Name Pointer/,/^$/p' | awk 'NR > 1 && /\[/ {print $NF}' | sort | tr '\n' ' ')
  if [ "$exports" != "DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer " ]; then
    echo "Nelvik.dll exports: $exports" >&2
    exit 1
  fi
fi
# Everything of the run in one folder of its own, Wine's server socket folder
# included (Wine makes that in $TMPDIR), removed at the end.
run=$(mktemp -d "${TMPDIR:-/tmp}/nelvik-wine.XXXXXX")
mkdir "$run/tmp"
export TMPDIR=$run/tmp
prefix=${NELVIK_WINEPREFIX:-$run/prefix}
export WINEPREFIX=$prefix
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT
[ -f "$prefix/system.reg" ] || wineboot -i >/dev/null 2>&1
# One server for every program of the run: later starts are cheap.
wineserver -p 2>/dev/null || true  # already up after wineboot: it stays

# Archives the Windows archiver writes are checked on this side afterwards.
archives=$prefix/archives
export NELVIK_WIN_ARCHIVES="Z:$archives"

failed=()
while read -r name; do
  [ -n "$name" ] || continue
  echo "== $name (Wine)"
  if ! wine "$dir/bin/$name.exe" --gtest_brief=1 </dev/null; then
    failed+=("$name")
  fi
done <"$dir/windows-tests.txt"

# Nelvik.dll in the Windows test client, from registration to removal.
echo "== the road of a sent message (Wine)"
bash scripts/win32-road.sh "$dir" || failed+=("the road of a sent message")
# Nelvik.dll registers and unregisters itself through regsvr32: exactly the
# table's keys, then none; in between a client that knows only the ProgID,
# and a script, call the add-in late-bound.
if [ -f "$dir/bin/Nelvik.dll" ]; then
  echo "== regsvr32 Nelvik.dll (Wine)"
  dll_path="Z:$(cd "$dir/bin" && pwd -P | tr / '\\')\\Nelvik.dll"
  reg_roots=('HKCR\Nelvik.Addin' 'HKCR\CLSID\{49D63657-1AA6-49BE-9B1D-4759284BFF24}'
    'HKCR\TypeLib\{6654EAE9-2E2A-4614-8CB1-0D723F063F04}'
    'HKCR\Interface\{A20DA2A9-E2E7-43E0-94DF-308C202BA96E}')
  query_registration() {
    for key in "${reg_roots[@]}"; do wine reg query "$key" /s 2>/dev/null || true; done >"$run/query.txt"
  }
  if wine regsvr32 /s "$dir/bin/Nelvik.dll" && query_registration &&
    python3 scripts/check-win32-registration.py registered addin/registration.wxi "$dll_path" "$run/query.txt"; then
    echo "== addin_latebound_client_test (Wine)"
    wine "$dir/bin/addin_latebound_client_test.exe" --gtest_brief=1 </dev/null ||
      failed+=(addin_latebound_client_test)
    echo "== latebound-check.vbs (Wine cscript)"
    wine reg delete 'HKCU\Software\Microsoft\Office\Outlook\Addins\Mebrin.Addin' /f >/dev/null 2>&1 || true
    script="Z:$(pwd -P | tr / '\\')\\scripts\\latebound-check.vbs"
    wine cscript //nologo "$script" </dev/null | tee "$run/script.txt"
    grep -q "CheckRegistryValues wrote the defaults" "$run/script.txt" || failed+=(latebound-check.vbs)
    wine reg delete 'HKCU\Software\Microsoft\Office\Outlook\Addins\Mebrin.Addin' /f >/dev/null 2>&1 || true
  else
    failed+=("regsvr32 Nelvik.dll")
  fi
  if ! { wine regsvr32 /s /u "$dir/bin/Nelvik.dll" && query_registration &&
    python3 scripts/check-win32-registration.py gone "$run/query.txt"; }; then
    failed+=("regsvr32 /u Nelvik.dll")
  fi
fi

# nelvik.exe (and Nelvik.msi) as a user runs them, checked from this side.
echo "== nelvik.exe (Wine)"
python3 tests/win32_cli_test.py "$dir" || failed+=("nelvik.exe")

if [ -f "$archives/manifest.txt" ]; then
  python3 scripts/check-win32-archives.py "$archives" || failed+=("archives made under Wine")
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "Windows tests failed under Wine: ${failed[*]}" >&2
  exit 1
fi
echo "Windows tests passed under Wine"

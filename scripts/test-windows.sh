#!/usr/bin/env bash
# Runs the Windows test programs of a Windows build folder ($1: build-win32
# or build-win64) under Wine through CTest, in a throwaway prefix of their
# own (scripts/wine-fixture.sh): its registry, temp folder and file system
# are the ones the tests meet. Headless (no display: message boxes go through
# the tests' recording presenter) and silent (WINEDEBUG=-all). One server
# serves every program of the run, so each start after the first is cheap;
# the archives the archiver wrote are checked on the Linux side at the end.
# The 64-bit build's tests start every program, the system's own included,
# as 64-bit (scripts/wine64/wine), so they meet a 64-bit Windows.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
objdump=$(sed -n 's/^CMAKE_OBJDUMP:FILEPATH=//p' "$dir/CMakeCache.txt")
case "$objdump" in
  *x86_64-w64-mingw32-*) format=pei-x86-64 ;;  # PE32+
  *) format=pei-i386 ;;                         # PE32
esac

# Every binary is of the build's kind and imports Windows' own DLLs and ours
# only: the run time, the thread library, zlib, libzip and libdeflate are
# linked in.
system_dlls=" kernel32.dll msvcrt.dll advapi32.dll user32.dll gdi32.dll ole32.dll oleaut32.dll shell32.dll msi.dll version.dll "
own_dlls=" $(cd "$dir/bin" && ls -- *.dll 2>/dev/null | tr '[:upper:]' '[:lower:]' | tr '\n' ' ') "
for binary in "$dir"/bin/*.exe "$dir"/bin/*.dll; do
  if ! "$objdump" -f "$binary" | grep -q "file format $format\$"; then
    echo "$(basename "$binary") is not $format: $("$objdump" -f "$binary" | grep 'file format')" >&2
    exit 1
  fi
  for dll in $("$objdump" -p "$binary" | awk '/DLL Name:/ {print tolower($3)}'); do
    case "$system_dlls$own_dlls" in
      *" $dll "*) ;;
      *) echo "$(basename "$binary") imports $dll, which is neither Windows' nor ours" >&2; exit 1 ;;
    esac
  done
done
# The add-in exports the four entry points of an in-process server, under
# their plain names, and nothing else; the archiver its three.
check_exports() {
  local exports
  [ -f "$dir/bin/$1" ] || return 0
  exports=$("$objdump" -p "$dir/bin/$1" |
    sed -n '/Ordinal\/Name Pointer/,/^$/p' | awk 'NR > 1 && /\[/ {print $NF}' | sort | tr '\n' ' ')
  if [ "$exports" != "$2" ]; then
    echo "$1 exports: $exports" >&2
    exit 1
  fi
}
check_exports Nelvik.dll "DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer "
check_exports Dorrin.dll "ZpArchive ZpInit ZpSetOptions "

# The calls the add-in's workspace and settings are made of are the system's
# own, imported from it, not stood in by the add-in.
if [ -f "$dir/bin/Nelvik.dll" ]; then
  imports=" $("$objdump" -p "$dir/bin/Nelvik.dll" | awk -F'[ \t]+' '/^\t[0-9a-f]+\t +[0-9]+ +[A-Za-z_]/ {print $NF}' | tr '\n' ' ') "
  for call in GetTempPathA GetTempFileNameA CreateDirectoryA DeleteFileA RemoveDirectoryA \
    FindFirstFileA FindClose RegCreateKeyExA RegOpenKeyExA RegQueryValueExA RegSetValueExA \
    RegCloseKey GetModuleFileNameW LoadLibraryExW; do
    case "$imports" in
      *" $call "*) ;;
      *) echo "Nelvik.dll does not import $call from the system" >&2; exit 1 ;;
    esac
  done
fi

if ! ctest --test-dir "$dir" --output-on-failure; then
  echo "Windows tests ($format) failed under Wine" >&2
  exit 1
fi
echo "Windows tests ($format) passed under Wine"

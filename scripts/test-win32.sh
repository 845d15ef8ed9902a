#!/usr/bin/env bash
# Runs the Windows test programs of build-win32/ (or $1) under Wine through
# CTest, in a throwaway prefix of their own (scripts/wine-fixture.sh): its
# registry, temp folder and file system are the ones the tests meet.
# Headless (no display: message boxes go through the tests' recording
# presenter) and silent (WINEDEBUG=-all). One server serves every program of
# the run, so each start after the first is cheap; the archives the archiver
# wrote are checked on the Linux side at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-win32}

# Every binary imports Windows' own DLLs and ours only: the run time, the
# thread library, zlib, libzip and libdeflate are linked in.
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

# The calls the add-in's workspace and settings are made of are the system's
# own, imported from it, not stood in by the add-in.
if [ -f "$dir/bin/Nelvik.dll" ]; then
  imports=" $(i686-w64-mingw32-objdump -p "$dir/bin/Nelvik.dll" | awk -F'[ \t]+' '/^\t[0-9a-f]+\t +[0-9]+ +[A-Za-z_]/ {print $NF}' | tr '\n' ' ') "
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
  echo "Windows tests failed under Wine" >&2
  exit 1
fi
echo "Windows tests passed under Wine"

#!/usr/bin/env bash
# Nelvik.dll registers and unregisters itself through regsvr32: exactly the
# table's keys, then none; in between a client that knows only the ProgID,
# and a script, call the add-in late-bound. Run by CTest in the Windows
# build's Wine prefix (scripts/wine-fixture.sh): win32-registration-test.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(cd "${1:-build-win32}" && pwd -P)
work=$(mktemp -d "${TMPDIR:-/tmp}/nelvik-registration.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=()

dll_path="Z:$(cd "$dir/bin" && pwd -P | tr / '\\')\\Nelvik.dll"
# The table's keys for this library's bitness (CTest sets NELVIK_WINDOWS_BITS).
wxi=addin/registration.wxi
[ "${NELVIK_WINDOWS_BITS:-32}" = 64 ] && wxi=addin/registration-x64.wxi
reg_roots=('HKCR\Nelvik.Addin' 'HKCR\CLSID\{49D63657-1AA6-49BE-9B1D-4759284BFF24}'
  'HKCR\TypeLib\{6654EAE9-2E2A-4614-8CB1-0D723F063F04}'
  'HKCR\Interface\{A20DA2A9-E2E7-43E0-94DF-308C202BA96E}')
query_registration() {
  for key in "${reg_roots[@]}"; do wine reg query "$key" /s 2>/dev/null || true; done >"$work/query.txt"
}
echo "== regsvr32 Nelvik.dll"
if wine regsvr32 /s "$dir/bin/Nelvik.dll" && query_registration &&
  python3 scripts/check-win32-registration.py registered "$wxi" "$dll_path" "$work/query.txt"; then
  echo "== addin_latebound_client_test"
  wine "$dir/bin/addin_latebound_client_test.exe" --gtest_brief=1 </dev/null ||
    failed+=(addin_latebound_client_test)
  echo "== latebound-check.vbs (cscript)"
  wine reg delete 'HKCU\Software\Microsoft\Office\Outlook\Addins\Mebrin.Addin' /f >/dev/null 2>&1 || true
  script="Z:$(pwd -P | tr / '\\')\\scripts\\latebound-check.vbs"
  wine cscript //nologo "$script" </dev/null | tee "$work/script.txt"
  grep -q "CheckRegistryValues wrote the defaults" "$work/script.txt" || failed+=(latebound-check.vbs)
  wine reg delete 'HKCU\Software\Microsoft\Office\Outlook\Addins\Mebrin.Addin' /f >/dev/null 2>&1 || true
else
  failed+=("regsvr32 Nelvik.dll")
fi
if ! { wine regsvr32 /s /u "$dir/bin/Nelvik.dll" && query_registration &&
  python3 scripts/check-win32-registration.py gone "$work/query.txt"; }; then
  failed+=("regsvr32 /u Nelvik.dll")
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi

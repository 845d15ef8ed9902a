#!/usr/bin/env bash
# The add-in's connection under Wine as the Windows test client measures it:
# Nelvik.dll registered with regsvr32 and entered with LoadBehavior 3, then
# nelvik-client started N times (a new process each: the library is loaded
# afresh), each timing its add-in startup (CLSIDFromProgID, CoCreateInstance
# with the library load and DllGetClassObject, OnConnection with the
# settings load, OnStartupComplete). Median and p90 against the client's
# 1000 ms limit for a slow add-in.
#   bash bench/win32_connect.sh [--starts N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
starts=21
[ "${1:-}" = --starts ] && starts=$2
. "$root/bench/lib.sh"
bash "$root/scripts/deps.sh" --windows
NELVIK_JOBS=$bench_jobs bash "$root/scripts/build-win32.sh" build-win32 >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/nelvik-bench-connect.XXXXXX")
bench_wine_prefix "$work"
bin=$root/build-win32/bin
wine regsvr32 /s "$bin/Nelvik.dll"
wine reg add 'HKCU\Software\Microsoft\Office\Outlook\Addins\Nelvik.Addin' /v LoadBehavior \
  /t REG_DWORD /d 3 /f >/dev/null

python3 - "$bin" "$work" "$starts" <<'PY'
import statistics, subprocess, sys
bin, work, starts = sys.argv[1], sys.argv[2], int(sys.argv[3])
times = []
for i in range(starts):
    out = subprocess.run(["wine", f"{bin}/nelvik-client.exe", "--outbox", f"Z:{work}/out{i}",
                          "--profile", f"Z:{work}/profile"],
                         capture_output=True, text=True, check=True).stdout
    lines = out.replace("\r", "").splitlines()
    if "add-in Nelvik.Addin: connected" not in lines:
        sys.exit("the add-in did not connect:\n" + out)
    times.append(float(next(l for l in lines if l.startswith("startup:")).split()[1]))
times.sort()
p90 = times[min(len(times) - 1, int(round(0.9 * (len(times) - 1))))]
print(f"add-in startup under Wine, {starts} new processes: median {statistics.median(times):.2f} ms, "
      f"p90 {p90:.2f} ms, max {times[-1]:.2f} ms (limit 1000 ms)")
PY

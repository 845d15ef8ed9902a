#!/usr/bin/env bash
# Dorrin.dll under Wine against libDorrin.so on the typical message: each of
# its five files archived alone, as the send does (the zip_each driver), the
# two taking turns for N rounds; medians of the wall time, and their ratio.
# Wine's own start (the driver with a usage error) is shown too, so the
# archiver's share can be told from the price of starting a Windows program.
#   bash bench/win32.sh [--rounds N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=7
[ "${1:-}" = --rounds ] && rounds=$2
BUILD=$root/build  # the driver below runs this build's zip_each
. "$root/bench/lib.sh"
bash "$root/scripts/deps.sh" --windows
bench_build zip_each Dorrin
NELVIK_JOBS=$bench_jobs bash "$root/scripts/build-win32.sh" build-win32 >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/nelvik-bench-win32.XXXXXX")
bench_wine_prefix "$work"
python3 "$root/bench/corpus.py" "$work/corpus" --large-mb 1 --small 0 >/dev/null

python3 - "$root" "$work" "$rounds" <<'PY'
import os, shutil, statistics, subprocess, sys, time
root, work, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
files = sorted(os.path.join(work, "corpus", "message", f)
               for f in os.listdir(os.path.join(work, "corpus", "message")))
size = sum(os.path.getsize(f) for f in files)
out_linux, out_wine = os.path.join(work, "out-linux"), os.path.join(work, "out-wine")
os.makedirs(out_linux), os.makedirs(out_wine)
linux = [os.path.join(root, "build/bin/zip_each"), out_linux, *files]
wine = ["wine", os.path.join(root, "build-win32/bin/zip_each.exe"), "Z:" + out_wine,
        *("Z:" + f for f in files)]
start = ["wine", os.path.join(root, "build-win32/bin/zip_each.exe")]

def timed(cmd, out=None, ok=(0,)):
    if out:  # each run writes new archives, as a send does
        shutil.rmtree(out)
        os.makedirs(out)
    t = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if r.returncode not in ok:
        sys.exit(f"failed: {cmd[:2]}")
    return time.perf_counter() - t

times = {"linux": [], "wine": [], "start": []}
for _ in range(rounds):
    times["linux"].append(timed(linux, out_linux))
    times["wine"].append(timed(wine, out_wine))
    times["start"].append(timed(start, ok=(2,)))
m = {k: statistics.median(v) for k, v in times.items()}
zipped = lambda d: sum(os.path.getsize(os.path.join(d, f)) for f in os.listdir(d))
print(f"typical message: {len(files)} files, {size / 1e6:.1f} MB, median of {rounds} rounds")
print(f"  libDorrin.so            {m['linux'] * 1000:8.1f} ms  {zipped(out_linux) / 1e6:.2f} MB of archives")
print(f"  Dorrin.dll under Wine   {m['wine'] * 1000:8.1f} ms  {zipped(out_wine) / 1e6:.2f} MB of archives")
print(f"    of which Wine's start {m['start'] * 1000:8.1f} ms")
print(f"  ratio Wine / Linux      {m['wine'] / m['linux']:8.2f} x the time"
      f" ({(m['wine'] - m['start']) / m['linux']:.2f} x without the start)")
PY

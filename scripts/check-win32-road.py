#!/usr/bin/env python3
"""Checks, on the Linux side, a message the Windows test client delivered
(nelvik-client under Wine): a folder with manifest.txt and one NN.bin per
attachment as sent (see simhost/outbox_files.cpp).

  check-win32-road.py SENT_DIR zipped|unchanged IGNORED_EXTS SOURCE...

The sources are the files attached, in order. "unchanged": the message holds
each source as it was, under its name. "zipped": the sources whose
extension is in IGNORED_EXTS (blank-separated, with dots) come first,
unchanged; then, in order, one archive per other source, named after it
with ".zip", holding that file alone under its name with its original bytes
(checked by Python's zipfile, unzip -t and 7z t).
"""
import subprocess
import sys
import zipfile
from pathlib import Path


def sent(folder: Path):
    out = []
    for line in (folder / "manifest.txt").read_text(encoding="utf-8").splitlines():
        fields = line.split("\t")
        if fields[0] == "attachment":
            leaf, size, name = fields[1], int(fields[2]), fields[3]
            data = (folder / leaf).read_bytes()
            if len(data) != size:
                raise SystemExit(f"{leaf}: {len(data)} bytes, the manifest says {size}")
            out.append((name, folder / leaf, data))
    return out


def main(argv) -> int:
    folder, mode, ignored = Path(argv[1]), argv[2], argv[3].lower().split()
    sources = [Path(p) for p in argv[4:]]
    got = sent(folder)
    failures = []
    if mode == "unchanged":
        want = [(s.name, s.read_bytes()) for s in sources]
        if [(n, d) for n, _, d in got] != want:
            failures.append(f"expected {[n for n, _ in want]} unchanged, got {[n for n, _, _ in got]}")
    else:
        kept = [s for s in sources if s.suffix.lower() in ignored]
        zipped = [s for s in sources if s.suffix.lower() not in ignored]
        names = [n for n, _, _ in got]
        want_names = [s.name for s in kept] + [s.stem + ".zip" for s in zipped]
        if names != want_names:
            failures.append(f"expected {want_names}, got {names}")
        else:
            for s, (_, _, data) in zip(kept, got):
                if data != s.read_bytes():
                    failures.append(f"{s.name} changed on the way")
            for s, (name, path, _) in zip(zipped, got[len(kept):]):
                with zipfile.ZipFile(path) as z:
                    if z.namelist() != [s.name]:
                        failures.append(f"{name} holds {z.namelist()}, not [{s.name}]")
                    elif z.read(s.name) != s.read_bytes():
                        failures.append(f"{name}: {s.name} differs from the original")
                for tool in (["unzip", "-tq", str(path)], ["7z", "t", str(path)]):
                    r = subprocess.run(tool, capture_output=True, text=True)
                    if r.returncode != 0:
                        failures.append(f"{tool[0]} rejects {name}: {r.stdout}{r.stderr}")
    for f in failures:
        print(f, file=sys.stderr)
    if not failures:
        print(f"{len(got)} attachments as sent from {folder.name}: {mode}, as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

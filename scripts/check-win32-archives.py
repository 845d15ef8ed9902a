#!/usr/bin/env python3
"""Checks the archives the Windows archiver wrote under Wine, on the Linux
side, with tools written elsewhere: unzip -t, 7z t and Python's zipfile.

The folder holds the archives, their sources under src/ and manifest.txt, one
line per entry: archive|member|source|password|method (method -1: any). The
entries listed for an archive are all it holds.
"""
import subprocess
import sys
import zipfile
from pathlib import Path


def main(folder: Path) -> int:
    lines = (folder / "manifest.txt").read_text(encoding="utf-8").splitlines()
    entries = [line.split("|") for line in lines if line]
    if not entries:
        print("no archives to check", file=sys.stderr)
        return 1
    failures = []
    for archive in sorted({e[0] for e in entries}):
        path = folder / archive
        password = next(e[3] for e in entries if e[0] == archive)
        pw = ["-P", password] if password else []
        for tool in (["unzip", "-tq", *pw, str(path)],
                     ["7z", "t", f"-p{password}", str(path)]):
            r = subprocess.run(tool, capture_output=True, text=True)
            if r.returncode != 0:
                failures.append(f"{tool[0]} rejects {archive}: {r.stdout}{r.stderr}")
        with zipfile.ZipFile(path) as z:
            if password:
                z.setpassword(password.encode())
            bad = z.testzip()
            if bad:
                failures.append(f"zipfile: bad CRC in {archive}:{bad}")
            # Every entry is listed: one a change should have removed shows.
            listed = {e[1] for e in entries if e[0] == archive}
            extra = sorted(set(z.namelist()) - listed)
            if extra:
                failures.append(f"{archive} holds entries not listed: {extra}")
            for _, member, source, _, method in (e for e in entries if e[0] == archive):
                info = z.getinfo(member)
                if int(method) >= 0 and info.compress_type != int(method):
                    failures.append(f"{archive}:{member} method {info.compress_type}, not {method}")
                if not member.isascii() and not info.flag_bits & 0x800:
                    failures.append(f"{archive}:{member} lacks the UTF-8 flag")
                if z.read(member) != (folder / source).read_bytes():
                    failures.append(f"{archive}:{member} differs from {source}")
    for f in failures:
        print(f, file=sys.stderr)
    print(f"{len(entries)} entries in archives made under Wine: "
          + ("all sound" if not failures else f"{len(failures)} problems"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1])))

#!/usr/bin/env python3
"""The manual page keeps up with the program: every environment variable a
source file of the program reads is under ENVIRONMENT, every exit code the
command uses is under EXIT STATUS, and SEE ALSO is there."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
page = (root / "man/nelvik.1").read_text()


def section(name):
    m = re.search(r"^\.SH " + re.escape(name) + r"\n(.*?)(?=^\.SH |\Z)", page, re.M | re.S)
    return m.group(1) if m else ""


# Read by the Windows build alone, whose user does not read this page.
WINDOWS_ONLY = {"USERNAME", "APPDATA"}

problems = []
environment = section("ENVIRONMENT")
for source in sorted(root.glob("*/*.cpp")):
    if source.parts[-2] in ("tests", "bench", "cmake") or source.stem.endswith(("_test", "_win32")):
        continue
    for name in re.findall(r'getenv\("([A-Z_]+)"\)', source.read_text()):
        if name not in WINDOWS_ONLY and f".B {name}\n" not in environment:
            problems.append(f"{source.relative_to(root)} reads {name}, not under ENVIRONMENT")
exit_status = section("EXIT STATUS")
for code in ("0", "1", "64", "66", "75"):
    if not re.search(r"^\.BR? " + code + r"\b", exit_status, re.M):
        problems.append(f"exit code {code} is not under EXIT STATUS")
if not section("SEE ALSO").strip():
    problems.append("no SEE ALSO")
for p in problems:
    print(p)
sys.exit(1 if problems else 0)

#!/usr/bin/env python3
"""The closing lines of scripts/test.sh: the count of tests over every
platform, then one line saying what ran and passed on each, and why any test
was skipped. Reads CTest's JUnit files (whose skipped tests carry
GoogleTest's reason), the log of a CTest run without one (the Windows tests,
a program each), the layout check's log and the fuzz targets' log."""
import argparse
import re
import xml.etree.ElementTree as ET


def skip_reason(output: str) -> str:
    # GoogleTest: "file:line: Skipped" then the reason, up to "[  SKIPPED ]".
    m = re.search(r": Skipped\n(.*?)\n\[  SKIPPED \]", output, re.S)
    return " ".join(m.group(1).split()) if m and m.group(1).strip() else "no reason given"


def from_junit(path):
    passed, failed, skipped = 0, 0, []
    for case in ET.parse(path).getroot().iter("testcase"):
        status = case.get("status", "")
        if case.find("skipped") is not None or status == "notrun":
            skipped.append(f"{case.get('name')}: {skip_reason(case.findtext('system-out') or '')}")
        elif case.find("failure") is not None or status == "fail":
            failed += 1
        else:
            passed += 1
    return passed, failed, skipped


def from_ctest_log(path):
    text = open(path, encoding="utf-8", errors="replace").read()
    m = re.search(r"(\d+)% tests passed, (\d+) tests failed out of (\d+)", text)
    if not m:
        return 0, 1, []
    failed, total = int(m.group(2)), int(m.group(3))
    skipped = [f"{name}: its reason is in the log"
               for name in re.findall(r"\d+ - (\S+) \(Skipped\)", text)]
    return total - failed - len(skipped), failed, skipped


def part(label, passed, failed, skipped, unit="tests"):
    text = f"{label}: {passed} {unit} passed"
    if failed:
        text += f", {failed} FAILED"
    if skipped:
        text += f", {len(skipped)} skipped ({'; '.join(skipped)})"
    return text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--junit", nargs=2, action="append", default=[], metavar=("LABEL", "FILE"))
    ap.add_argument("--ctest-log", nargs=2, action="append", default=[], metavar=("LABEL", "FILE"))
    ap.add_argument("--layouts", metavar="FILE")
    ap.add_argument("--fuzz", metavar="FILE")
    ap.add_argument("--seconds", type=int, default=0)
    args = ap.parse_args()
    parts, total = [], [0, 0, 0]
    for label, path in args.junit:
        p, f, s = from_junit(path)
        parts.append(part(label, p, f, s))
        total = [total[0] + p, total[1] + f, total[2] + len(s)]
    for label, path in args.ctest_log:
        p, f, s = from_ctest_log(path)
        parts.append(part(label, p, f, s, "test programs"))
        total = [total[0] + p, total[1] + f, total[2] + len(s)]
    if args.layouts:
        checked = open(args.layouts).read().count("layout checked")
        parts.append(f"layouts: {checked} headers checked on 32-bit x86 and both Windows targets")
    if args.fuzz:
        ran = open(args.fuzz).read().count("no failure")
        parts.append(f"fuzz targets: {ran} ran without a failure")
    verdict = "all passed" if total[1] == 0 else "SOME FAILED"
    minutes, seconds = divmod(args.seconds, 60)
    print(f"{total[0]} passed, {total[1]} failed, {total[2]} skipped")
    print(f"test.sh: {'; '.join(parts)}; {verdict} in {minutes} min {seconds} s")
    return 1 if total[1] else 0


if __name__ == "__main__":
    raise SystemExit(main())

#!/usr/bin/env python3
"""Times the archiver against Info-ZIP zip -6 and a plain copy, side by side.

  bench.py BIN CORPUS [--rounds N]

For each set of the corpus (see corpus.py) it makes one archive per file with
`nelvik zip --each` (or the zip_each driver while the command lacks it), with
`zip -6` (one call per file, as a user would), and copies the files with one
`cp`. Prints wall times (median of the rounds), total sizes, their ratios and
peak memory (maximum resident set size of the archiving process).
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def peak_kb(cmd):
    """Runs cmd under /usr/bin/time and returns its maximum resident set in KiB."""
    r = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True, check=True)
    return int(r.stderr.strip().splitlines()[-1])


def archiver_command(bindir):
    nelvik = os.path.join(bindir, "nelvik")
    if os.path.exists(nelvik):
        r = subprocess.run([nelvik, "zip", "--help"], capture_output=True, text=True)
        if "--each" in r.stdout + r.stderr:
            return "nelvik zip --each", lambda out, files: [nelvik, "zip", "--each", out] + files
    driver = os.path.join(bindir, "zip_each")
    return "zip_each driver", lambda out, files: [driver, out] + files


def zip6(out, files):
    for f in files:
        stem = os.path.splitext(os.path.basename(f))[0]
        subprocess.run(["zip", "-6", "-q", "-j", os.path.join(out, stem + ".zip"), f], check=True)


def run_timed(fn, out):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def total_size(folder):
    return sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder))


def measure(name, files, make_cmd, rounds, work):
    out = os.path.join(work, "out")
    ours = lambda: subprocess.run(make_cmd(out, files), check=True, stdout=subprocess.DEVNULL)
    theirs = lambda: zip6(out, files)
    copy = lambda: subprocess.run(["cp"] + files + [out], check=True)
    for f in files:  # warm the page cache for everyone alike
        with open(f, "rb") as h:
            while h.read(1 << 24):
                pass
    times = {"ours": [], "zip": [], "copy": []}
    sizes = {}
    for _ in range(rounds):  # interleaved, so drifts hit all three alike
        for key, fn in (("ours", ours), ("zip", theirs), ("copy", copy)):
            times[key].append(run_timed(fn, out))
            sizes[key] = total_size(out)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    peak_ours = peak_kb(make_cmd(out, files))
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    peak_zip = max(peak_kb(["zip", "-6", "-q", "-j", os.path.join(out, "p%d.zip" % i), f])
                   for i, f in enumerate(files))
    shutil.rmtree(out, ignore_errors=True)
    med = {k: statistics.median(v) for k, v in times.items()}
    return {
        "set": name, "files": len(files), "mb": sum(os.path.getsize(f) for f in files) / 1e6,
        "ours_s": med["ours"], "zip_s": med["zip"], "copy_s": med["copy"],
        "ours_mb": sizes["ours"] / 1e6, "zip_mb": sizes["zip"] / 1e6,
        "t_zip": med["ours"] / med["zip"], "s_zip": sizes["ours"] / sizes["zip"],
        "t_copy": med["ours"] / med["copy"], "peak_ours": peak_ours / 1024, "peak_zip": peak_zip / 1024,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bindir")
    ap.add_argument("corpus")
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()
    label, make_cmd = archiver_command(a.bindir)
    work = tempfile.mkdtemp(prefix="nelvik-bench-")
    rows = []
    try:
        for name in ("message", "compressed", "large"):
            folder = os.path.join(a.corpus, name)
            if not os.path.isdir(folder):
                continue
            files = sorted(os.path.join(folder, n) for n in os.listdir(folder))
            rounds = 1 if name == "large" else a.rounds
            rows.append(measure(name, files, make_cmd, rounds, work))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("archiver: %s; times are medians of %d rounds (1 for large)" % (label, a.rounds))
    head = ("set", "files", "MB", "ours s", "zip-6 s", "copy s", "ours MB", "zip-6 MB",
            "t/zip-6", "size/zip-6", "t/copy", "peak ours MB", "peak zip MB")
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for r in rows:
        print("| %s | %d | %.1f | %.3f | %.3f | %.3f | %.2f | %.2f | %.3f | %.4f | %.2f | %.1f | %.1f |" % (
            r["set"], r["files"], r["mb"], r["ours_s"], r["zip_s"], r["copy_s"], r["ours_mb"],
            r["zip_mb"], r["t_zip"], r["s_zip"], r["t_copy"], r["peak_ours"], r["peak_zip"]))
    goals = {"message": "t/zip-6 <= 0.35 and size/zip-6 <= 1.005",
             "compressed": "t/copy <= 2", "large": "peak ours < 64 MB"}
    checks = {"message": lambda r: r["t_zip"] <= 0.35 and r["s_zip"] <= 1.005,
              "compressed": lambda r: r["t_copy"] <= 2,
              "large": lambda r: r["peak_ours"] < 64}
    for r in rows:
        print("%-10s goal %-40s %s" % (r["set"], goals[r["set"]], "met" if checks[r["set"]](r) else "MISSED"))


if __name__ == "__main__":
    sys.exit(main())

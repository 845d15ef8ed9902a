#!/usr/bin/env python3
"""Times the archiver against Info-ZIP zip -6 and a plain copy, side by side.

  bench.py BIN CORPUS [--rounds N]

For each set of the corpus (see corpus.py) it makes one archive per file with
`nelvik zip --each` (or the zip_each driver while the command lacks it), with
`zip -6` (one call per file, as a user would), and copies the files with one
`cp`, in interleaved rounds. Prints wall times (median of the rounds), total
sizes, their ratios and peak memory (maximum resident set size of the
archiving process), with the machine's core count and load. Every archive of
ours is checked with `unzip -t` once per run, outside the timing.
"""
import argparse
import os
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


def check_archives(folder):
    """unzip -t on every archive; a broken one ends the benchmark."""
    for n in sorted(os.listdir(folder)):
        r = subprocess.run(["unzip", "-tqq", os.path.join(folder, n)], capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit("unzip -t failed on %s: %s" % (n, r.stdout + r.stderr))
    return len(os.listdir(folder))


def warm(files):
    for f in files:  # the page cache holds the files for everyone alike
        with open(f, "rb") as h:
            while h.read(1 << 24):
                pass


def measure(name, files, make_cmd, rounds, work):
    out = os.path.join(work, "out")
    ours = lambda: subprocess.run(make_cmd(out, files), check=True, stdout=subprocess.DEVNULL)
    theirs = lambda: zip6(out, files)
    copy = lambda: subprocess.run(["cp"] + files + [out], check=True)
    warm(files)
    times = {"ours": [], "zip": [], "copy": []}
    sizes = {}
    checked = 0
    for i in range(rounds):  # interleaved, so drifts hit all three alike
        for key, fn in (("ours", ours), ("zip", theirs), ("copy", copy)):
            times[key].append(run_timed(fn, out))
            sizes[key] = total_size(out)
            if key == "ours" and i == 0:
                checked = check_archives(out)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    peak_ours = peak_kb(make_cmd(out, files))
    shutil.rmtree(out, ignore_errors=True)
    med = {k: statistics.median(v) for k, v in times.items()}
    return {
        "set": name, "files": len(files), "mb": sum(os.path.getsize(f) for f in files) / 1e6,
        "ours_s": med["ours"], "zip_s": med["zip"], "copy_s": med["copy"],
        "ours_mb": sizes["ours"] / 1e6, "zip_mb": sizes["zip"] / 1e6,
        "t_zip": med["ours"] / med["zip"], "s_zip": sizes["ours"] / sizes["zip"],
        "t_copy": med["ours"] / med["copy"], "peak_ours": peak_ours / 1024, "checked": checked,
    }


def cliff(files, make_cmd, rounds, work):
    """Our time on the two sizes, interleaved: it should grow with the bytes."""
    out = os.path.join(work, "out")
    warm(files)
    times = {f: [] for f in files}
    for i in range(rounds):
        for f in files:
            times[f].append(run_timed(lambda: subprocess.run(make_cmd(out, [f]), check=True,
                                                             stdout=subprocess.DEVNULL), out))
            if i == 0:
                check_archives(out)
    shutil.rmtree(out, ignore_errors=True)
    small, big = files
    t = statistics.median(times[big]) / statistics.median(times[small])
    b = os.path.getsize(big) / os.path.getsize(small)
    return t, b


GOALS = {
    "message": ("t/zip-6 <= 0.10 and size/zip-6 <= 1.005",
                lambda r: r["t_zip"] <= 0.10 and r["s_zip"] <= 1.005),
    "compressed": ("t/copy <= 2 and size/zip-6 <= 1.01",
                   lambda r: r["t_copy"] <= 2 and r["s_zip"] <= 1.01),
    "text-100MiB": ("t/zip-6 <= 0.08, size/zip-6 <= 1.005, peak < 64 MB",
                    lambda r: r["t_zip"] <= 0.08 and r["s_zip"] <= 1.005 and r["peak_ours"] < 64),
    "text-large": ("t/zip-6 <= 0.08 and peak < 64 MB",
                   lambda r: r["t_zip"] <= 0.08 and r["peak_ours"] < 64),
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
    growth = None
    load_before = os.getloadavg()[0]
    try:
        for name in ("message", "compressed", "text-100MiB", "text-large"):
            folder = os.path.join(a.corpus, name)
            if not os.path.isdir(folder):
                continue
            files = sorted(os.path.join(folder, n) for n in os.listdir(folder))
            rounds = 1 if name == "text-large" else 3 if name == "text-100MiB" else a.rounds
            rows.append(measure(name, files, make_cmd, rounds, work))
        folder = os.path.join(a.corpus, "cliff")
        if os.path.isdir(folder):
            files = [os.path.join(folder, n) for n in ("16MiB.txt", "17MiB.txt")]
            growth = cliff(files, make_cmd, 3 * a.rounds, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("archiver: %s; %d cores; load average %.1f before, %.1f after; times are medians of "
          "%d rounds (3 for text-100MiB, 1 for text-large, 3x for the cliff)"
          % (label, os.cpu_count(), load_before, os.getloadavg()[0], a.rounds))
    head = ("set", "files", "MB", "ours s", "zip-6 s", "copy s", "ours MB", "zip-6 MB",
            "t/zip-6", "size/zip-6", "t/copy", "peak ours MB", "checked")
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for r in rows:
        print("| %s | %d | %.1f | %.3f | %.3f | %.3f | %.2f | %.2f | %.3f | %.4f | %.2f | %.1f | %d |" % (
            r["set"], r["files"], r["mb"], r["ours_s"], r["zip_s"], r["copy_s"], r["ours_mb"],
            r["zip_mb"], r["t_zip"], r["s_zip"], r["t_copy"], r["peak_ours"], r["checked"]))
    for r in rows:
        goal, ok = GOALS[r["set"]]
        print("%-12s goal %-52s %s" % (r["set"], goal, "met" if ok(r) else "MISSED"))
    if growth:
        t, b = growth
        print("%-12s 16 -> 17 MiB: %.3f x the time for %.3f x the bytes (goal: time grows with "
              "the bytes, <= 1.1 x their ratio) %s" % ("cliff", t, b, "met" if t <= 1.1 * b else "MISSED"))


if __name__ == "__main__":
    sys.exit(main())

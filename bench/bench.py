#!/usr/bin/env python3
"""Times the archiver against the tools people already use, side by side.

  bench.py BIN CORPUS [--rounds N] [--send] [--wine ZIP_EACH_EXE]
           [--wine64 ZIP_EACH_EXE --wine64-env PREFIX:WINE]

For each set of the corpus (see corpus.py) it makes one archive per file with
`nelvik zip --each` (or the zip_each driver while the command lacks it), with
`zip -6` (one call per file, as a user would), with `pigz -K -6 -p N` (one
call per file, N the cores this process may use) and copies the files with
one `cp`, in interleaved rounds. With --send it also times the whole `nelvik
send` of the typical message against `nelvik zip --each` of its files; with
--wine (and --wine64), the 32-bit (64-bit) Dorrin.dll under Wine (the given
zip_each.exe) against libDorrin.so on the typical message. Prints one table of ratios (medians of the rounds),
sizes (also the largest ratio of any one file to zip -6's archive of it) and
peak memory (maximum resident set size of the archiving process), with the
machine's core count and load. Every archive of ours is checked with `unzip
-t` once per run, outside the timing.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def cores():
    """The cores this process may run on (taskset narrows them)."""
    return len(os.sched_getaffinity(0))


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


def stem(f):
    return os.path.splitext(os.path.basename(f))[0]


def zip6(out, files):
    for f in files:
        subprocess.run(["zip", "-6", "-q", "-j", os.path.join(out, stem(f) + ".zip"), f], check=True)


def pigz(out, files):
    for f in files:
        with open(os.path.join(out, stem(f) + ".zip"), "wb") as o:
            subprocess.run(["pigz", "-K", "-6", "-p", str(cores()), "-c", f], stdout=o, check=True)


def run_timed(fn, out):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def sizes_of(folder):
    return {n: os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder)}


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


def interleaved(runs, rounds, work, check=None):
    """Times each (key, fn) of runs in turn for `rounds` rounds, each into a
    fresh folder; returns the medians, the ranges and the archive sizes of each
    key's last run. `check` (a key) has its archives checked once."""
    out = os.path.join(work, "out")
    times = {k: [] for k, _ in runs}
    sizes = {}
    for i in range(rounds):  # interleaved, so drifts hit all alike
        for key, fn in runs:
            times[key].append(run_timed(lambda: fn(out), out))
            sizes[key] = sizes_of(out)
            if key == check and i == 0:
                check_archives(out)
    shutil.rmtree(out, ignore_errors=True)
    med = {k: statistics.median(v) for k, v in times.items()}
    span = {k: (min(v), max(v)) for k, v in times.items()}
    return med, span, sizes


def measure(name, files, make_cmd, rounds, work, peers):
    """Ours against the peers named (zip, pigz, copy) on one set."""
    ours = lambda out: subprocess.run(make_cmd(out, files), check=True, stdout=subprocess.DEVNULL)
    table = {"zip": lambda out: zip6(out, files), "pigz": lambda out: pigz(out, files),
             "copy": lambda out: subprocess.run(["cp"] + files + [out], check=True)}
    warm(files)
    med, span, sizes = interleaved([("ours", ours)] + [(p, table[p]) for p in peers], rounds, work,
                                   check="ours")
    out = os.path.join(work, "out")
    os.makedirs(out)
    peak = peak_kb(make_cmd(out, files)) / 1024
    shutil.rmtree(out, ignore_errors=True)
    total = {k: sum(v.values()) for k, v in sizes.items()}
    worst = max(sizes["ours"][n] / sizes["zip"][n] for n in sizes["ours"]) if "zip" in sizes else None
    return {"set": name, "files": len(files), "mb": sum(os.path.getsize(f) for f in files) / 1e6,
            "med": med, "span": span, "total": total, "worst": worst, "peak": peak}


def send_row(nelvik, files, make_cmd, rounds, work):
    """The whole nelvik send of the files (client, add-in, archives checked,
    message written and synced) against nelvik zip --each of the same files."""
    outbox = os.path.join(work, "outbox")
    send = lambda out: subprocess.run([nelvik, "send", "--outbox", out, "--no-install"] + files,
                                      check=True, stdout=subprocess.DEVNULL)
    each = lambda out: subprocess.run(make_cmd(out, files), check=True, stdout=subprocess.DEVNULL)
    warm(files)
    med, span, _ = interleaved([("send", send), ("each", each)], rounds, work)
    shutil.rmtree(outbox, ignore_errors=True)
    return med, span


def wine_row(linux_driver, wine_exe, files, rounds, work, wine_env=None):
    """Dorrin.dll under Wine (the zip_each.exe driver) against libDorrin.so
    (the zip_each driver) on the same files; the driver's start (Wine's, with
    Dorrin.dll loaded: a usage error) and Wine's own (an empty program beside
    the driver). wine_env: "PREFIX:WINE", the prefix and the wine program for
    a 64-bit driver."""
    env, wine_cmd = None, "wine"
    if wine_env:
        prefix, wine_cmd = wine_env.split(":", 1)
        env = dict(os.environ, WINEPREFIX=prefix)
    def run(cmd, check=True):
        return subprocess.run([wine_cmd] + cmd, check=check, env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    wine = lambda out: run([wine_exe, "Z:" + out] + ["Z:" + f for f in files])
    linux = lambda out: subprocess.run([linux_driver, out] + files, check=True, stdout=subprocess.DEVNULL)
    start = lambda out: run([wine_exe], check=False)  # a usage error
    empty_exe = os.path.join(os.path.dirname(wine_exe), "empty_program.exe")
    empty = lambda out: run([empty_exe])
    warm(files)
    run([wine_exe], check=False)
    runs = [("linux", linux), ("wine", wine), ("start", start)]
    if os.path.exists(empty_exe):
        runs.append(("empty", empty))
    med, span, sizes = interleaved(runs, rounds, work)
    return med, span, sum(sizes["linux"].values()), sum(sizes["wine"].values())


def ms(x):
    return "%.0f ms" % (x * 1e3) if x < 10 else "%.1f s" % x


def rng(span):
    return "%s-%s" % (ms(span[0]).split()[0], ms(span[1]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bindir")
    ap.add_argument("corpus")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--send", action="store_true", help="nelvik is installed for this environment")
    ap.add_argument("--wine", help="the Windows build's zip_each.exe")
    ap.add_argument("--wine64", help="the 64-bit Windows build's zip_each.exe")
    ap.add_argument("--wine64-env", help="PREFIX:WINE for it: its Wine prefix and wine program")
    a = ap.parse_args()
    label, make_cmd = archiver_command(a.bindir)
    work = tempfile.mkdtemp(prefix="nelvik-bench-")
    rows = []  # (case, ours, peer, ratio, goal, met, notes)
    load_before = os.getloadavg()[0]
    folder = lambda n: os.path.join(a.corpus, n)
    files_of = lambda n: sorted(os.path.join(folder(n), f) for f in os.listdir(folder(n)))
    have = lambda n: os.path.isdir(folder(n))
    try:
        if have("text-100MiB"):
            r = measure("text-100MiB", files_of("text-100MiB"), make_cmd, a.rounds, work,
                        ["pigz", "zip"])
            m, t = r["med"], r["total"]
            rows.append(("100 MiB text vs `pigz -K -6 -p %d`" % cores(), rng(r["span"]["ours"]),
                         rng(r["span"]["pigz"]), m["ours"] / m["pigz"], "<= 0.85 x, size <= 1.000",
                         m["ours"] / m["pigz"] <= 0.85 and t["ours"] <= t["zip"],
                         "size %.4f x zip -6 (pigz %.4f x), %.3f x zip -6's time, peak %.0f MB"
                         % (t["ours"] / t["zip"], t["pigz"] / t["zip"], m["ours"] / m["zip"],
                            r["peak"])))
        if have("message"):
            files = files_of("message")
            r = measure("message", files, make_cmd, a.rounds, work, ["zip", "pigz"])
            m, t = r["med"], r["total"]
            rows.append(("typical message (%d files, %.1f MB) vs a `zip -6` loop" % (r["files"], r["mb"]),
                         rng(r["span"]["ours"]), rng(r["span"]["zip"]), m["ours"] / m["zip"],
                         "<= 0.08 x, <= 1.000 x size on every file",
                         m["ours"] / m["zip"] <= 0.08 and r["worst"] <= 1.0,
                         "size %.4f x, largest file ratio %.4f x; a pigz loop takes %.2f x ours"
                         % (t["ours"] / t["zip"], r["worst"], m["pigz"] / m["ours"])))
            if a.send:
                sm, ss = send_row(os.path.join(a.bindir, "nelvik"), files, make_cmd, a.rounds, work)
                rows.append(("whole `nelvik send` of it vs `zip --each` of its files",
                             rng(ss["send"]), rng(ss["each"]), sm["send"] / sm["each"], "<= 2 x",
                             sm["send"] / sm["each"] <= 2, "every archive checked by the send"))
            for bits, exe, env in (("32", a.wine, None), ("64", a.wine64, a.wine64_env)):
                if not exe:
                    continue
                wm, ws, lsize, wsize = wine_row(os.path.join(a.bindir, "zip_each"), exe, files,
                                                a.rounds, work, env)
                own = ("%.2f x without Wine's own start (an empty program's, %s), "
                       % ((wm["wine"] - wm["empty"]) / wm["linux"], ms(wm["empty"]))
                       if "empty" in wm else "")
                rows.append(("%s-bit Dorrin.dll under Wine vs libDorrin.so, typical message" % bits,
                             rng(ws["wine"]), rng(ws["linux"]), wm["wine"] / wm["linux"], "<= 3 x",
                             wm["wine"] / wm["linux"] <= 3,
                             "%s%.2f x without the driver's start (with Dorrin.dll loaded, %s); "
                             "size %.4f x"
                             % (own, (wm["wine"] - wm["start"]) / wm["linux"], ms(wm["start"]),
                                wsize / lsize)))
        if have("compressed"):
            r = measure("compressed", files_of("compressed"), make_cmd, a.rounds, work, ["copy", "zip"])
            m, t = r["med"], r["total"]
            rows.append(("already compressed (%d files, %.1f MB) vs one `cp`" % (r["files"], r["mb"]),
                         rng(r["span"]["ours"]), rng(r["span"]["copy"]), m["ours"] / m["copy"],
                         "<= 1.5 x", m["ours"] / m["copy"] <= 1.5,
                         "size %.4f x zip -6" % (t["ours"] / t["zip"])))
        if have("small"):
            r = measure("small", files_of("small"), make_cmd, max(1, a.rounds // 2), work, ["zip"])
            m, t = r["med"], r["total"]
            rows.append(("%d attachments of 4-60 KB vs a `zip -6` loop" % r["files"],
                         rng(r["span"]["ours"]), rng(r["span"]["zip"]), m["ours"] / m["zip"],
                         "(none)", True, "size %.4f x" % (t["ours"] / t["zip"])))
        if have("text-large"):
            r = measure("text-large", files_of("text-large"), make_cmd, 1, work, ["pigz", "zip"])
            m, t = r["med"], r["total"]
            rows.append(("%.0f MB text vs `pigz -K -6 -p %d`" % (r["mb"], cores()), ms(m["ours"]),
                         ms(m["pigz"]), m["ours"] / m["pigz"], "peak < 64 MB", r["peak"] < 64,
                         "peak %.0f MB; size %.4f x zip -6, %.3f x its time"
                         % (r["peak"], t["ours"] / t["zip"], m["ours"] / m["zip"])))
        if have("cliff"):
            files = [os.path.join(folder("cliff"), n) for n in ("16MiB.txt", "17MiB.txt")]
            warm(files)
            med, span, _ = interleaved(
                [(f, lambda out, f=f: subprocess.run(make_cmd(out, [f]), check=True,
                                                     stdout=subprocess.DEVNULL)) for f in files],
                3 * a.rounds, work, check=files[0])
            t = med[files[1]] / med[files[0]]
            b = os.path.getsize(files[1]) / os.path.getsize(files[0])
            rows.append(("17 MiB text vs 16 MiB", ms(med[files[1]]), ms(med[files[0]]), t,
                         "<= 1.1 x the bytes' %.3f" % b, t <= 1.1 * b, ""))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("archiver: %s; %d cores (of %d); load average %.1f before, %.1f after; medians of %d "
          "rounds (1 for the large text, %d for the small files, 3x for 16/17 MiB)"
          % (label, cores(), os.cpu_count(), load_before, os.getloadavg()[0], a.rounds,
             max(1, a.rounds // 2)))
    print("| case | ours | peer | ratio | goal | | notes |")
    print("|---|---|---|---|---|---|---|")
    for case, ours, peer, ratio, goal, met, notes in rows:
        print("| %s | %s | %s | %.3f x | %s | %s | %s |"
              % (case, ours, peer, ratio, goal, "met" if met else "MISSED", notes))


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Times a whole `nelvik send` of the typical five-file message (the client
started, the add-in loaded, every attachment zipped and checked, the message
written to the outbox and synced) against what a user could do instead: a
`zip -6` loop over the same files and a Python email build of the same
message, written and synced alike (python_send.py). Interleaved rounds;
prints the medians, their ratio, each side's range and the machine's core
count. Every archive of the last sent message is checked with `unzip -t` once
per run, outside the timing.

  send_bench.py NELVIK CORPUS_DIR WORK_DIR [--rounds N]
"""
import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from bench import run_timed, warm  # noqa: E402
from small_bench import check_sent, sender  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("nelvik")
    p.add_argument("corpus")
    p.add_argument("work")
    p.add_argument("--rounds", type=int, default=7)
    a = p.parse_args()
    folder = os.path.join(a.corpus, "message")
    files = sorted(os.path.join(folder, n) for n in os.listdir(folder))
    outbox = os.path.join(a.work, "outbox")
    theirs_out = os.path.join(a.work, "python-outbox")
    warm(files)

    send = sender(a.nelvik, outbox, files)

    def baseline():
        subprocess.run([sys.executable, os.path.join(HERE, "python_send.py"), theirs_out] + files,
                       check=True)

    load_before = os.getloadavg()[0]
    times = {"send": [], "python": []}
    for _ in range(a.rounds):  # interleaved, so drifts hit both alike
        times["send"].append(run_timed(send, outbox))
        times["python"].append(run_timed(baseline, theirs_out))
    zipped = sum(1 for f in files if not f.endswith(".exe"))  # the one ignored type here
    checked = check_sent(outbox, os.path.join(a.work, "sent"), zipped)
    ours, theirs = statistics.median(times["send"]), statistics.median(times["python"])
    mb = sum(os.path.getsize(f) for f in files) / 1e6
    print("cores: %d, load average %.1f before, %.1f after; %d files, %.1f MB; %d rounds"
          % (os.cpu_count(), load_before, os.getloadavg()[0], len(files), mb, a.rounds))
    print("| case | nelvik send | zip -6 loop + Python email | ratio |")
    print("|---|---|---|---|")
    print("| typical message | %.0f ms (%.0f-%.0f) | %.0f ms (%.0f-%.0f) | %.3f x |"
          % (ours * 1e3, min(times["send"]) * 1e3, max(times["send"]) * 1e3, theirs * 1e3,
             min(times["python"]) * 1e3, max(times["python"]) * 1e3, ours / theirs))
    print("(%d archives checked with unzip -t; goal at most 0.15 x: %s)"
          % (checked, "met" if ours / theirs <= 0.15 else "MISSED"))


if __name__ == "__main__":
    main()

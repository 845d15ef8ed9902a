#!/usr/bin/env python3
"""Times a `nelvik send` of many small text files against `zip -6` run once
per file on the same files (what the send's archives stand in for), in
interleaved rounds; prints the medians, their ratio and the machine's core
count. Every archive of the last sent message is checked with `unzip -t`
once per run, outside the timing.

  small_bench.py NELVIK WORK [--files N] [--kb N] [--rounds N]
"""
import argparse
import email
import email.policy
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from bench import check_archives, run_timed, warm, zip6  # noqa: E402


def make_files(folder, count, kb):
    os.makedirs(folder)
    words = [b"mail", b"archive", b"the", b"of", b"attachment", b"zip", b"send", b"folder"]
    r = random.Random(12)
    files = []
    for i in range(count):
        text = b" ".join(r.choice(words) for _ in range(kb * 200))[: kb * 1024]
        path = os.path.join(folder, "note%05d.txt" % i)
        with open(path, "wb") as f:
            f.write(text)
        files.append(path)
    return files


def archives_of(eml, folder):
    """Writes the sent message's .zip attachments into folder."""
    with open(eml, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for part in msg.iter_attachments():
        name = part.get_filename()
        if name and name.endswith(".zip"):
            with open(os.path.join(folder, os.path.basename(name)), "wb") as f:
                f.write(part.get_content())


def sender(nelvik, outbox, files):
    """A function that sends the files in one message with nelvik send."""
    return lambda: subprocess.run([nelvik, "send", "--outbox", outbox, "--no-install"] + files,
                                  check=True, stdout=subprocess.DEVNULL)


def check_sent(outbox, folder, expected):
    """unzip -t on every archive of the one message in outbox (written into
    folder); ends the benchmark unless there are `expected` of them."""
    eml = [n for n in os.listdir(outbox) if n.endswith(".eml")]
    if len(eml) != 1:
        sys.exit("expected one sent message in %s, found %d" % (outbox, len(eml)))
    archives_of(os.path.join(outbox, eml[0]), folder)
    checked = check_archives(folder)
    if checked != expected:
        sys.exit("the sent message holds %d archives, not %d" % (checked, expected))
    return checked


def main():
    p = argparse.ArgumentParser()
    p.add_argument("nelvik")
    p.add_argument("work")
    p.add_argument("--files", type=int, default=1000)
    p.add_argument("--kb", type=int, default=4)
    p.add_argument("--rounds", type=int, default=5)
    a = p.parse_args()
    files = make_files(os.path.join(a.work, "files"), a.files, a.kb)
    outbox = os.path.join(a.work, "outbox")
    zips = os.path.join(a.work, "zip6")
    warm(files)

    send = sender(a.nelvik, outbox, files)
    times = {"send": [], "zip": []}
    for _ in range(a.rounds):
        times["send"].append(run_timed(send, outbox))
        times["zip"].append(run_timed(lambda: zip6(zips, files), zips))
    checked = check_sent(outbox, os.path.join(a.work, "sent"), a.files)
    send_s, zip_s = statistics.median(times["send"]), statistics.median(times["zip"])
    print("cores: %d, load: %.1f, %d files of %d KB, %d rounds"
          % (os.cpu_count(), os.getloadavg()[0], a.files, a.kb, a.rounds))
    print("| case | nelvik send | zip -6 loop | ratio |")
    print("|---|---|---|---|")
    print("| %d × %d KB | %.0f ms | %.0f ms | %.2f × |"
          % (a.files, a.kb, send_s * 1e3, zip_s * 1e3, send_s / zip_s))
    print("(%d archives checked with unzip -t)" % checked)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""nelvik filter measured: time on the typical message against a Python
email + zipfile script (a ratio within one run), and peak memory on a
message with one 1 GB attachment.

Usage: mail_bench.py NELVIK CORPUS_DIR WORK_DIR [--rounds N] [--large-mb N]
The environment must name a throwaway registry with the add-in installed."""
import argparse
import base64
import os
import statistics
import subprocess
import sys
import time
from email.message import EmailMessage

HERE = os.path.dirname(os.path.abspath(__file__))


def typical_message(folder, path):
    msg = EmailMessage()
    msg["From"] = "Ann <ann@example.org>"
    msg["To"] = "bob@example.org"
    msg["Subject"] = "The figures"
    msg.set_content("Hello Bob,\n\nthe figures are attached.\n\nAnn\n")
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            msg.add_attachment(f.read(), maintype="application", subtype="octet-stream",
                               filename=name)
    with open(path, "wb") as f:
        f.write(msg.as_bytes())


def large_message(path, mb):
    """One attachment of `mb` MB (half random, half text), written piece by piece."""
    with open(path, "wb") as f:
        f.write(b"From: ann@example.org\nTo: bob@example.org\nSubject: backup\n"
                b"MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"B\"\n\n"
                b"--B\nContent-Type: text/plain\n\nThe backup.\n--B\n"
                b"Content-Type: application/octet-stream\n"
                b"Content-Disposition: attachment; filename=\"backup.img\"\n"
                b"Content-Transfer-Encoding: base64\n\n")
        text = b"".join(b"line %d of the log, nothing to report\n" % i for i in range(20000))
        piece = 3 << 18  # whole base64 groups: no padding between the pieces
        for i in range((mb << 20) // piece):
            data = (os.urandom(piece // 2) + text)[:piece]
            f.write(base64.encodebytes(data))
        f.write(b"\n--B--\n")


def timed(command, stdin_path):
    with open(stdin_path, "rb") as i, open(os.devnull, "wb") as o:
        start = time.perf_counter()
        subprocess.run(command, stdin=i, stdout=o, check=True)
        return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("nelvik")
    ap.add_argument("corpus")
    ap.add_argument("work")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--large-mb", type=int, default=1024)
    a = ap.parse_args()

    typical = os.path.join(a.work, "typical.eml")
    typical_message(os.path.join(a.corpus, "message"), typical)
    ours, theirs = [], []
    for _ in range(a.rounds):  # interleaved, so both see the same machine
        ours.append(timed([a.nelvik, "filter"], typical))
        theirs.append(timed([sys.executable, os.path.join(HERE, "python_zip.py")], typical))
    o, t = statistics.median(ours), statistics.median(theirs)
    print("typical message (%.1f MB): nelvik filter %.3f s, Python email+zipfile %.3f s, "
          "ratio %.2f x (goal at most 0.4 x)" % (os.path.getsize(typical) / 1e6, o, t, o / t))

    if a.large_mb > 0:
        big = os.path.join(a.work, "large.eml")
        large_message(big, a.large_mb)
        with open(big, "rb") as i, open(os.devnull, "wb") as out:
            run = subprocess.run(["/usr/bin/time", "-f", "%M %e", a.nelvik, "filter"], stdin=i,
                                 stdout=out, stderr=subprocess.PIPE, check=True)
        kb, seconds = run.stderr.decode().strip().splitlines()[-1].split()
        os.remove(big)
        print("one %d MB attachment: peak memory %.1f MB in %s s (goal under 64 MB)"
              % (a.large_mb, int(kb) / 1024, seconds))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Puts every message of a folder through `nelvik filter` and checks the
output with Python's email package and zipfile.

Usage: sendmail_corpus.py NELVIK MESSAGE_DIR WORK_DIR
(the environment names the registry, profile and temporary folder, with the
add-in installed).

For each message, one line: NAME then "ok", "refused" (exit 75, not a
message) or what is wrong. A message passes when the output parses; it holds
the top-level headers of the input in their order; every leaf part of the
input is there exactly once after decoding, as the same part (same headers,
same bytes) or as the one entry of a ZIP archive that took its place; and a
signed or encrypted message is byte for byte the input.
"""
import collections
import email
import email.policy
import io
import os
import subprocess
import sys
import zipfile

SEALED = {"multipart/signed", "multipart/encrypted", "application/pkcs7-mime",
          "application/x-pkcs7-mime"}


def leaves(msg):
    for part in msg.walk():
        if not part.is_multipart():
            yield part


def payload(part):
    data = part.get_payload(decode=True)
    if data is None:  # message/rfc822 and the like: the text as it is
        data = str(part.get_payload()).encode("utf-8", "surrogateescape")
    return data


def headers(part):
    return tuple((k.lower(), str(v)) for k, v in part.items())


def check(nelvik, path, work):
    out = os.path.join(work, os.path.basename(path) + ".out")
    run = subprocess.run([nelvik, "filter", "--in", path, "--out", out],
                         capture_output=True)
    if run.returncode == 75 and b"not a mail message" in run.stderr:
        return "refused"
    if run.returncode != 0:
        return "exit %d: %s" % (run.returncode, run.stderr.decode(errors="replace").strip())
    with open(path, "rb") as f:
        raw_in = f.read()
    with open(out, "rb") as f:
        raw_out = f.read()
    policy = email.policy.compat32
    msg_in = email.message_from_bytes(raw_in, policy=policy)
    msg_out = email.message_from_bytes(raw_out, policy=policy)
    if any(p.get_content_type() in SEALED for p in msg_in.walk()):
        return "ok" if raw_in == raw_out else "sealed message changed"
    want = [h for h in headers(msg_in) if h[0] not in ("content-type", "x-nelvik")]
    got = [h for h in headers(msg_out) if h[0] != "content-type"]
    if want != got:
        return "headers changed: %r -> %r" % (want, got)

    before = collections.Counter((headers(p), payload(p)) for p in leaves(msg_in))
    after = collections.Counter()
    for p in leaves(msg_out):
        key = (headers(p), payload(p))
        if before[key] > after[key]:
            after[key] += 1
            continue
        data = payload(p)
        if not zipfile.is_zipfile(io.BytesIO(data)):
            return "a part that was not there: %r" % (key[0],)
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            if z.testzip() is not None or len(z.infolist()) != 1:
                return "a bad archive"
            entry = z.read(z.infolist()[0])
        # The archive stands for one attachment: one of the input's leaves
        # with those bytes that has not been seen yet.
        match = [k for k in before if k[1] == entry and before[k] > after[k]]
        if not match:
            return "an archive holding bytes the input did not have"
        after[match[0]] += 1
    if before != after:
        missing = before - after
        return "parts lost: %r" % ([k[0] for k in missing],)
    return "ok"


def main():
    nelvik, folder, work = sys.argv[1:4]
    for name in sorted(os.listdir(folder)):
        if name.startswith("msg_") and name.endswith(".txt"):
            print(name, check(nelvik, os.path.join(folder, name), work), flush=True)


if __name__ == "__main__":
    main()

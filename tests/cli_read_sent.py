#!/usr/bin/env python3
"""Reads a sent message with Python's email package and says, for each
attachment, what it holds compared with the original files.

Usage: cli_read_sent.py MESSAGE.eml ORIGINALS_DIR

One line per attachment, fields separated by tabs:
  NAME plain same|differs|missing          not a ZIP archive: compared with ORIGINALS_DIR/NAME
  NAME zip ok|bad ENTRIES ENTRY same|...   a ZIP archive, checked with testzip(); its
                                           first entry compared with ORIGINALS_DIR/ENTRY
then a last line "defects N" (the parser's complaints about the message).
"""
import email
import email.policy
import io
import os
import sys
import zipfile


def compare(data, originals, name):
    path = os.path.join(originals, name)
    if not os.path.isfile(path):
        return "missing"
    with open(path, "rb") as f:
        return "same" if f.read() == data else "differs"


def main():
    eml, originals = sys.argv[1], sys.argv[2]
    with open(eml, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    defects = list(msg.defects)
    out = []
    for part in msg.iter_attachments():
        defects += part.defects
        name = part.get_filename() or ""
        data = part.get_payload(decode=True) or b""
        if not zipfile.is_zipfile(io.BytesIO(data)):
            out.append([name, "plain", compare(data, originals, name)])
            continue
        try:
            with zipfile.ZipFile(io.BytesIO(data)) as z:
                ok = "ok" if z.testzip() is None else "bad"
                infos = z.infolist()
                first = infos[0].filename if infos else "-"
                same = compare(z.read(infos[0]), originals, first) if infos else "missing"
                out.append([name, "zip", ok, str(len(infos)), first, same])
        except (zipfile.BadZipFile, OSError, EOFError, ValueError):
            out.append([name, "zip", "bad", "0", "-", "missing"])
    sys.stdout.reconfigure(encoding="utf-8")
    for fields in out:
        print("\t".join(fields))
    print("defects", len(defects))


main()

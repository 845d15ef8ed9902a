#!/usr/bin/env python3
"""Lists the attachments of sent messages or single attachment files, opening
every ZIP archive with Python's zipfile (testzip() reads each entry and checks
its CRC), for the zipping tests.

Usage: zipping_unpack.py FILE...
  FILE ending in .eml: a sent message, parsed with the email package.
  Any other FILE: one attachment; its name is the file's name after the first
  "-" (so tests can keep order and odd names apart: "003-a.doc").

Output, one line per item, texts in hex (UTF-8) so that any name survives:
  A <name> <content>                   an attachment that is not a ZIP archive
  Z <name> <ok|bad> <entries>          a ZIP archive, then one line per entry:
  E <name> <content>
"""
import email
import email.policy
import io
import sys
import zipfile


def hx(b):
    return b.hex() if b else "-"


def describe(name, data, out):
    if name.lower().endswith(".zip") and zipfile.is_zipfile(io.BytesIO(data)):
        try:
            with zipfile.ZipFile(io.BytesIO(data)) as z:
                ok = z.testzip() is None
                infos = z.infolist()
                out.append("Z %s %s %d" % (hx(name.encode()), "ok" if ok else "bad", len(infos)))
                for i in infos:
                    out.append("E %s %s" % (hx(i.filename.encode()), hx(z.read(i))))
            return
        except (zipfile.BadZipFile, OSError, EOFError, ValueError):
            out.append("Z %s bad 0" % hx(name.encode()))
            return
    out.append("A %s %s" % (hx(name.encode()), hx(data)))


def main():
    out = []
    for path in sys.argv[1:]:
        if path.endswith(".eml"):
            with open(path, "rb") as f:
                msg = email.message_from_binary_file(f, policy=email.policy.default)
            for part in msg.iter_attachments():
                describe(part.get_filename() or "", part.get_payload(decode=True) or b"", out)
        else:
            base = path.rsplit("/", 1)[-1]
            with open(path, "rb") as f:
                describe(base.split("-", 1)[1], f.read(), out)
    print("\n".join(out))


if __name__ == "__main__":
    main()

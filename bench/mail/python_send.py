#!/usr/bin/env python3
"""What a user could do instead of nelvik send: zips each file whose extension
is not on the default ignore list with one `zip -6` call per file, builds the
message with Python's email package (the archives and the ignored files
attached, base64) and writes it to a new file in the outbox folder, synced to
the disk as a mail queue does.

  python_send.py OUTBOX FILE...
"""
import os
import subprocess
import sys
import tempfile
from email.message import EmailMessage

IGNORE = ".zip .tar .rar .ace .exe .cab .vcf .vcs .ics .xnk .url".split()


def main():
    outbox, files = sys.argv[1], sys.argv[2:]
    os.makedirs(outbox, exist_ok=True)
    msg = EmailMessage()
    msg["From"] = "Nelvik User <user@nelvik.invalid>"
    msg["Subject"] = ""
    msg.set_content("Sent with nelvik.\n")
    with tempfile.TemporaryDirectory(dir=outbox) as work:
        for path in files:
            name = os.path.basename(path)
            stem, ext = os.path.splitext(name)
            if ext.lower() not in IGNORE:
                archive = os.path.join(work, stem + ".zip")
                subprocess.run(["zip", "-6", "-q", "-j", archive, path], check=True)
                path, name, subtype = archive, stem + ".zip", "zip"
            else:
                subtype = "octet-stream"
            with open(path, "rb") as f:
                msg.add_attachment(f.read(), maintype="application", subtype=subtype,
                                   filename=name)
    out = os.path.join(outbox, "sent-%d.eml" % os.getpid())
    with open(out, "wb") as f:
        f.write(msg.as_bytes())
        f.flush()
        os.fsync(f.fileno())


if __name__ == "__main__":
    main()

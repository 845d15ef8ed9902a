"""Checks each base64 attachment of a sent message against the file of the
same name in a folder: its decoded bytes (by Python's mail parser) equal the
file's, every line of its body is 76 characters but the last, and every line
of the message ends in CRLF. Prints one line per attachment, then "defects:"."""
import email
import os
import sys
from email import policy

eml, folder = sys.argv[1], sys.argv[2]
with open(eml, "rb") as f:
    raw = f.read()
if raw.replace(b"\r\n", b"").find(b"\n") >= 0 or raw.replace(b"\r\n", b"").find(b"\r") >= 0:
    print("a line does not end in CRLF")
m = email.message_from_bytes(raw, policy=policy.default)
defects = list(m.defects)
for part in m.iter_attachments():
    defects += part.defects
    name = part.get_filename()
    with open(os.path.join(folder, name), "rb") as f:
        want = f.read()
    got = part.get_payload(decode=True)
    lines = part.get_payload(decode=False).split("\r\n")
    if lines and lines[-1] == "":
        lines.pop()
    shape = all(len(l) == 76 for l in lines[:-1]) and (not lines or 0 < len(lines[-1]) <= 76)
    print(name, len(want), "same" if got == want else "DIFFERENT (%d bytes)" % len(got),
          "lines of 76" if shape else "BAD LINES %s" % sorted({len(l) for l in lines}))
print("defects:", len(defects))

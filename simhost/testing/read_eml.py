"""Reads a sent message with Python's own mail parser and prints what a mail
tool would show, one fact a line, so a test can compare the whole text."""
import email
import sys
from email import policy

sys.stdout.reconfigure(encoding="utf-8")
with open(sys.argv[1], "rb") as f:
    m = email.message_from_binary_file(f, policy=policy.default)
print("from:", m["From"])
print("to:", m["To"])
print("subject:", m["Subject"])
print("date:", m["Date"] is not None and m["Date"].datetime is not None)
print("message-id:", bool(m["Message-ID"]))
print("body:", m.get_body(("plain",)).get_content().rstrip("\r\n"))
defects = list(m.defects)
for part in m.iter_attachments():
    defects += part.defects
    data = part.get_payload(decode=True)
    print("attachment:", part.get_filename(), part.get_content_type(),
          part["Content-Transfer-Encoding"], data.hex(), sep="\t")
    # Readers that look at the type's name= see the same name, or are told.
    type_name = part["Content-Type"].params.get("name")
    if type_name != part.get_filename():
        print("type name differs:", type_name)
print("defects:", len(defects))

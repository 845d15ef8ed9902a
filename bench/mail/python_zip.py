#!/usr/bin/env python3
"""What a user could write instead of nelvik filter: parses the message on
standard input with email, zips each attachment whose extension is not on
the default ignore list with zipfile at level 6 (one archive each, named
after it) and writes the message to standard output."""
import email
import email.generator
import email.policy
import io
import sys
import zipfile

IGNORE = ".zip .tar .rar .ace .exe .cab .vcf .vcs .ics .xnk .url"


def main():
    msg = email.message_from_binary_file(sys.stdin.buffer, policy=email.policy.default)
    for part in list(msg.iter_attachments()):
        name = part.get_filename() or ""
        dot = name.rfind(".")
        if dot >= 0 and name[dot:] in IGNORE:
            continue
        data = part.get_content()
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
            z.writestr(name, data)
        base = name[:dot] if dot >= 0 else name
        part.set_content(out.getvalue(), maintype="application", subtype="zip",
                         disposition="attachment", filename=base + ".zip")
    email.generator.BytesGenerator(sys.stdout.buffer, policy=msg.policy).flatten(msg)


if __name__ == "__main__":
    main()

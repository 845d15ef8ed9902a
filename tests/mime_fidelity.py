#!/usr/bin/env python3
"""Puts messages through `nelvik filter` and checks that only the zipped
attachments changed, byte for byte.

Usage: mime_fidelity.py NELVIK WORK_DIR PATTERN...
(each PATTERN a glob of message files; the environment names the registry,
profile and temporary folder, with the add-in installed).

For each message, one line: its file name, a tab, then "ok", "refused:
REASON" (exit 75) or what is wrong.

The check does not rely on how nelvik reads a message. The input and the
output are cut at every delimiter line of a boundary that Python's email
parser finds in the input, and compared piece by piece: the delimiter lines
and every piece must be the same bytes (line ends, header lines, preamble,
epilogue and all), except that
- the message's own header loses its X-Nelvik lines;
- a piece that holds an attachment must have become a base64 ZIP attachment
  whose one entry is the attachment's decoded bytes, between the same line
  ends (a message that is itself the attachment keeps its header lines but
  for the Content- ones, and may gain a MIME-Version);
and every attachment must have been zipped. An attachment is a part with a
file name that is not an attached message (nor inside one), a TNEF file,
uuencoded, damaged base64, or shown in an HTML part (cid:, in any case). A
signed or encrypted message must come out as it went in.
"""
import email
import email.policy
import glob
import io
import os
import re
import subprocess
import sys
import urllib.parse
import zipfile

SEALED = {"multipart/signed", "multipart/encrypted", "application/pkcs7-mime",
          "application/x-pkcs7-mime"}
TNEF = {"application/ms-tnef", "application/vnd.ms-tnef"}
UUENCODE = {"x-uuencode", "uuencode", "x-uue", "uue"}
CID = re.compile(r"cid:([^\"'>) \t\r\n]*)", re.IGNORECASE)


def parse(raw):
    return email.message_from_bytes(raw, policy=email.policy.compat32)


def lines(raw):
    return re.findall(rb"[^\n]*\n|[^\n]+$", raw)


def line_end(raw):
    return b"\r\n" if raw.endswith(b"\r\n") else b"\n" if raw.endswith(b"\n") else b""


def as_bytes(text):
    return text.encode("ascii", "surrogateescape")


def leaf_name(name):
    return re.split(r"[/\\]", name)[-1] or name


def header_block(raw):
    """The header lines of an entity (up to its blank line) and the rest."""
    out = []
    for line in lines(raw):
        if line in (b"\n", b"\r\n"):
            break
        out.append(line)
    head = b"".join(out)
    return head, raw[len(head):]


def fields(head):
    """The header's fields, each with its folded lines."""
    out = []
    for line in lines(head):
        if out and line[:1] in (b" ", b"\t"):
            out[-1] += line
        else:
            out.append(line)
    return out


def field_name(field):
    return field.split(b":", 1)[0].rstrip(b" \t").lower() if b":" in field else b""


def without(head, drop):
    return b"".join(f for f in fields(head) if not drop(field_name(f)))


def damaged_base64(part):
    text = re.sub(r"\s", "", str(part.get_payload()))
    if re.search(r"[^A-Za-z0-9+/=]", text) or len(text) % 4:
        return True
    return "=" in text.rstrip("=")


class Message:
    def __init__(self, raw):
        self.tree = parse(raw)
        self.sealed = any(p.get_content_type() in SEALED for p in self.tree.walk())
        self.boundaries = {}  # boundary -> inside an attached message
        self.cids = set()
        self.visit(self.tree, False)

    def visit(self, part, inside):
        if part.get_content_maintype() == "message":
            inside = True
        if part.is_multipart():
            b = part.get_boundary()
            if b is not None:
                key = as_bytes(b)
                self.boundaries[key] = self.boundaries.get(key, True) and inside
            for p in part.get_payload():
                self.visit(p, inside)
            return
        if (not inside and part.get_content_type() == "text/html" and not part.get_filename()
                and part.get_content_disposition() != "attachment"):
            data = part.get_payload(decode=True) or b""
            try:
                text = data.decode(part.get_content_charset() or "ascii", errors="replace")
            except LookupError:
                text = data.decode("ascii", errors="replace")
            for ref in CID.findall(text):
                self.cids.add(ref.lower())
                self.cids.add(urllib.parse.unquote(ref).lower())

    def pieces(self, raw):
        """[piece, delimiter, piece, ..., piece], and for each delimiter its
        boundary and whether it closes."""
        out, kinds, current = [], [], []
        for line in lines(raw):
            name = line.rstrip(b"\r\n").rstrip(b" \t\r")
            kind = None
            if name.startswith(b"--"):
                name = name[2:]
                if name in self.boundaries:
                    kind = (name, False)
                elif name.endswith(b"--") and name[:-2] in self.boundaries:
                    kind = (name[:-2], True)
            if kind is None:
                current.append(line)
                continue
            out += [b"".join(current), line]
            kinds.append(kind)
            current = []
        out.append(b"".join(current))
        return out, kinds

    def zipped(self, part):
        """Whether nelvik must zip this leaf."""
        name = part.get_filename()
        if self.sealed or not name or part.is_multipart():
            return False
        if part.get_content_maintype() in ("message", "multipart"):
            return False
        if part.get_content_type() in TNEF or leaf_name(name).lower() == "winmail.dat":
            return False
        encoding = (part.get("Content-Transfer-Encoding") or "").strip().lower()
        if encoding in UUENCODE:
            return False
        if encoding == "base64" and damaged_base64(part):
            return False
        cid = (part.get("Content-ID") or "").strip()
        if cid.startswith("<") and cid.endswith(">"):
            cid = cid[1:-1]
        if (cid and cid.lower() in self.cids
                and part.get_content_disposition() != "attachment"):
            return False
        return True


def zip_of(raw, want):
    """What is wrong with `raw` as a ZIP attachment of `want`, or None."""
    part = parse(raw)
    if part.get_content_type() != "application/zip":
        return "%s, not application/zip" % part.get_content_type()
    if (part.get("Content-Transfer-Encoding") or "").lower() != "base64":
        return "the archive is not base64"
    data = part.get_payload(decode=True)
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            entries = z.infolist()
            if len(entries) != 1 or z.testzip() is not None:
                return "an archive of %d entries" % len(entries)
            got = z.read(entries[0])
    except zipfile.BadZipFile as e:
        return "a bad archive: %s" % e
    return None if got == want else "an archive that holds other bytes"


def check_piece(msg, before, after, top, followed):
    if top:
        head, _ = header_block(before)
        part = parse(before)
        if not msg.tree.is_multipart() and msg.zipped(part):
            out_head, _ = header_block(after)
            new = lambda n: n == b"x-nelvik" or n.startswith(b"content-")
            had_version = any(field_name(f) == b"mime-version" for f in fields(head))
            added = lambda n: new(n) or (n == b"mime-version" and not had_version)
            if without(out_head, added) != without(head, new):
                return "the header lines changed"
            return zip_of(after, part.get_payload(decode=True) or b"")
        want = without(head, lambda n: n == b"x-nelvik") + before[len(head):]
        return None if after == want else "the message's header or body changed"
    # The line end before a delimiter line is the delimiter's; at the end of
    # the input (no closing delimiter) it stays the part's.
    end = line_end(before) if followed else b""
    body = before[:len(before) - len(end)] if end else before
    part = parse(body)
    if not msg.zipped(part):
        return None if after == before else "a part that is no attachment changed: %r" % (
            before[:160],)
    if after == before:
        return "an attachment was not zipped: %r" % (part.get_filename(),)
    if end and not after.endswith(end):
        return "the line end after an attachment changed"
    return zip_of(after[:len(after) - len(end)], part.get_payload(decode=True) or b"")


def check(nelvik, path, work):
    out = os.path.join(work, "out.eml")
    if os.path.exists(out):
        os.remove(out)
    run = subprocess.run([nelvik, "filter", "--in", path, "--out", out], capture_output=True)
    said = run.stderr.decode(errors="replace").strip().replace("\n", " | ")
    if run.returncode == 75:
        return "refused: " + said
    if run.returncode != 0:
        return "exit %d: %s" % (run.returncode, said)
    with open(path, "rb") as f:
        raw_in = f.read()
    with open(out, "rb") as f:
        raw_out = f.read()
    msg = Message(raw_in)
    if msg.sealed:
        return "ok" if raw_in == raw_out else "a signed or encrypted message changed"
    before, kinds = msg.pieces(raw_in)
    after, _ = msg.pieces(raw_out)
    if len(before) != len(after):
        return "the boundaries changed: %d pieces, then %d" % (len(before), len(after))
    inside = False  # in an epilogue, or in a part of an attached message
    for i in range(0, len(before), 2):
        if i > 0:
            boundary, closing = kinds[i // 2 - 1]
            if before[i - 1] != after[i - 1]:
                return "a boundary line changed: %r" % (before[i - 1],)
            inside = closing or msg.boundaries[boundary]
        if inside:
            wrong = None if before[i] == after[i] else "an epilogue or attached message changed"
        else:
            wrong = check_piece(msg, before[i], after[i], i == 0, i + 1 < len(before))
        if wrong:
            return wrong
    return "ok"


def main():
    nelvik, work = sys.argv[1:3]
    paths = sorted(p for pattern in sys.argv[3:] for p in glob.glob(pattern))
    for path in paths:
        name = os.path.join(os.path.basename(os.path.dirname(path)), os.path.basename(path))
        print("%s\t%s" % (name, check(nelvik, path, work)), flush=True)


if __name__ == "__main__":
    main()

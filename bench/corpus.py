#!/usr/bin/env python3
"""Makes a reproducible corpus of typical mail attachments.

  corpus.py OUT [--large-mb N] [--small N]

OUT/message/     five files, about 20 MB: an office document, a CSV export,
                 a PDF, a photo and a program
OUT/compressed/  already compressed files: photos, PNGs, an archive, an
                 office workbook, a video clip
OUT/text-100MiB/ one 100 MiB text file
OUT/text-large/  one large text file (default 1024 MiB)
OUT/cliff/       text files of 16 and 17 MiB (time should grow with the bytes)
OUT/small/       many small attachments: text files of 4-60 KB (default 1000)

Everything is drawn from fixed seeds, so two runs give the same bytes.
"""
import argparse
import io
import itertools
import os
import random
import struct
import zipfile
import zlib

SYLLABLES = ["ka", "to", "re", "mi", "lan", "or", "es", "ti", "con", "ver", "al", "in", "de",
             "pro", "ment", "ing", "ul", "sa", "ne", "ber", "ath", "qu", "ion", "st"]


def vocabulary(rng, n=6000):
    words = set()
    while len(words) < n:
        words.add("".join(rng.choice(SYLLABLES) for _ in range(rng.choice([1, 1, 2, 2, 2, 3, 3, 4]))))
    words = sorted(words)
    rng.shuffle(words)
    return words


class Prose:
    """Text with a Zipf-like word distribution, sentences and paragraphs."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.words = vocabulary(self.rng)
        self.cum = list(itertools.accumulate(1.0 / (i + 1) for i in range(len(self.words))))

    def text(self, size):
        out, n = [], 0
        rng = self.rng
        while n < size:
            sentence = rng.choices(self.words, cum_weights=self.cum, k=rng.randint(5, 22))
            sentence[0] = sentence[0].capitalize()
            s = " ".join(sentence) + rng.choice([".", ".", ".", "?", "!", ";"])
            s += "\n\n" if rng.random() < 0.12 else " "
            out.append(s)
            n += len(s)
        return "".join(out).encode()[:size]


def csv_export(rng, size):
    regions = ["North", "South", "East", "West", "Central"]
    products = ["Widget A", "Widget B", "Gadget", "Service plan", "Spare part", "Licence"]
    rows = ["date;order;region;product;quantity;unit_price;total;margin"]
    n, order = 0, 100000
    while n < size:
        q = rng.randint(1, 400)
        p = round(rng.lognormvariate(3, 1), 2)
        order += rng.randint(1, 9)
        row = "2026-%02d-%02d;%d;%s;%s;%d;%.2f;%.2f;%.3f" % (
            rng.randint(1, 12), rng.randint(1, 28), order, rng.choice(regions),
            rng.choice(products), q, p, q * p, rng.uniform(-0.2, 0.6))
        rows.append(row)
        n += len(row) + 1
    return ("\n".join(rows) + "\n").encode()[:size]


def jpeg_like(rng, size):
    # Markers and tables up front, then entropy-coded data: nothing to gain.
    head = b"\xff\xd8\xff\xe0" + struct.pack(">H", 16) + b"JFIF\x00\x01\x01\x00\x00\x48\x00\x48\x00\x00"
    head += b"\xff\xdb\x00\x43\x00" + bytes(rng.randint(1, 60) for _ in range(64))
    return head + rng.randbytes(size - len(head) - 2) + b"\xff\xd9"


def png_like(rng, size):
    raw = bytearray()
    # Noisy photo rows: filter byte plus pixels with little structure left.
    while len(raw) < size * 1.02:
        raw += b"\x01" + rng.randbytes(3 * 1024)
    idat = zlib.compress(bytes(raw), 9)[:size]
    chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1024, 1024, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", idat) + chunk(b"IEND", b""))


def pdf_like(rng, prose, size):
    out = io.BytesIO()
    out.write(b"%PDF-1.6\n%\xe2\xe3\xcf\xd3\n")
    obj = 1
    offsets = []
    while out.tell() < size:
        offsets.append(out.tell())
        kind = rng.random()
        if kind < 0.45:  # a compressed page content stream
            data = zlib.compress(b"BT /F1 11 Tf 72 720 Td (" + prose.text(rng.randint(4000, 30000)) + b") Tj ET", 6)
            head = b"<< /Length %d /Filter /FlateDecode >>" % len(data)
        elif kind < 0.75:  # an embedded photo
            data = jpeg_like(rng, rng.randint(60000, 400000))
            head = b"<< /Type /XObject /Subtype /Image /Width 800 /Height 600 /Filter /DCTDecode /Length %d >>" % len(data)
        else:  # plain objects: fonts, annotations, text left uncompressed
            data = prose.text(rng.randint(2000, 20000))
            head = b"<< /Length %d >>" % len(data)
        out.write(b"%d 0 obj\n%s\nstream\n" % (obj, head) + data + b"\nendstream\nendobj\n")
        obj += 1
    xref = out.tell()
    out.write(b"xref\n0 %d\n0000000000 65535 f \n" % (obj))
    for o in offsets:
        out.write(b"%010d 00000 n \n" % o)
    out.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (obj, xref))
    return out.getvalue()


def program(rng, size):
    # Code: a skewed opcode mix; then string tables and zero padding.
    ops = [rng.randbytes(rng.randint(1, 7)) for _ in range(700)]
    w = list(itertools.accumulate(1.0 / (i + 1) ** 0.8 for i in range(len(ops))))
    out = bytearray(b"\x7fELF\x02\x01\x01" + bytes(57))
    code = int(size * 0.7)
    while len(out) < code:
        out += b"".join(rng.choices(ops, cum_weights=w, k=4096))
    names = ["init", "close", "read_config", "write_log", "connect", "ZipArchive", "error %d", "usage"]
    while len(out) < size * 0.9:
        out += ("%s_%d\x00" % (rng.choice(names), rng.randint(0, 9999))).encode()
    out += bytes(size - len(out))
    return bytes(out[:size])


def office(rng, prose, size, kind):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')
        if kind == "docx":
            paras = "".join("<w:p><w:r><w:t>%s</w:t></w:r></w:p>" % prose.text(rng.randint(200, 900)).decode()
                            for _ in range(size // 6000))
            z.writestr("word/document.xml", '<?xml version="1.0"?><w:document><w:body>%s</w:body></w:document>' % paras)
        else:
            cells = "".join('<row r="%d"><c t="n"><v>%.4f</v></c><c t="s"><v>%d</v></c></row>' % (i, rng.random() * 1e5, rng.randint(0, 300))
                            for i in range(size // 400))
            z.writestr("xl/worksheets/sheet1.xml", "<worksheet><sheetData>%s</sheetData></worksheet>" % cells)
        i = 0
        while buf.tell() < size:
            z.writestr("media/image%d.jpeg" % i, jpeg_like(rng, min(size - buf.tell() + 1024, rng.randint(300000, 900000))),
                       compress_type=zipfile.ZIP_STORED)
            i += 1
    return buf.getvalue()


def archive_of_texts(rng, prose, size):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        i = 0
        while buf.tell() < size:
            z.writestr("logs/day%03d.log" % i, prose.text(200000))
            i += 1
    return buf.getvalue()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def text_pieces(prose):
    # Distinct 1 MiB pieces, reused only far beyond Deflate's 32 KiB window.
    return [prose.text(1 << 20) for _ in range(8)]


def text_file(path, pieces, mib):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        for i in range(mib):
            f.write(pieces[i % len(pieces)])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--large-mb", type=int, default=1024)
    ap.add_argument("--small", type=int, default=1000)
    a = ap.parse_args()
    rng = random.Random(20261222)
    prose = Prose(7)
    m = os.path.join(a.out, "message")
    write(os.path.join(m, "Quarterly report.docx"), office(rng, prose, 3_000_000, "docx"))
    write(os.path.join(m, "sales_2026.csv"), csv_export(rng, 4_200_000))
    write(os.path.join(m, "Brochure.pdf"), pdf_like(rng, prose, 6_000_000))
    write(os.path.join(m, "IMG_4032.jpg"), jpeg_like(rng, 4_500_000))
    write(os.path.join(m, "setup_tool.exe"), program(rng, 2_500_000))
    c = os.path.join(a.out, "compressed")
    for i in range(6):
        write(os.path.join(c, "photo_%d.jpg" % i), jpeg_like(rng, rng.randint(2_000_000, 5_000_000)))
    for i in range(2):
        write(os.path.join(c, "scan_%d.png" % i), png_like(rng, 1_500_000))
    write(os.path.join(c, "logs.zip"), archive_of_texts(rng, prose, 3_000_000))
    write(os.path.join(c, "budget.xlsx"), office(rng, prose, 2_500_000, "xlsx"))
    write(os.path.join(c, "clip.mp4"), b"\x00\x00\x00\x18ftypmp42" + rng.randbytes(8_000_000))
    pieces = text_pieces(prose) if a.large_mb > 0 or a.small > 0 else None
    if a.large_mb > 0:
        text_file(os.path.join(a.out, "text-100MiB", "notes.txt"), pieces, 100)
        text_file(os.path.join(a.out, "text-large", "archive.txt"), pieces, a.large_mb)
        text_file(os.path.join(a.out, "cliff", "16MiB.txt"), pieces, 16)
        text_file(os.path.join(a.out, "cliff", "17MiB.txt"), pieces, 17)
    for i in range(a.small):
        piece, size = rng.choice(pieces), rng.randint(4_000, 60_000)
        at = rng.randrange(len(piece) - size)
        write(os.path.join(a.out, "small", "note%04d.txt" % i), piece[at:at + size])


if __name__ == "__main__":
    main()

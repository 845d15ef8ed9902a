#!/usr/bin/env python3
"""Writes the toolbar button's two bitmaps and the program's icon
(deterministic; rerun after a change).

  button_picture_101.bmp  resource 101: a yellow envelope with a blue arrow
                          pointing down into it, on magenta (255, 0, 255)
  button_mask_111.bmp     resource 111: white exactly where the picture is
                          magenta, black over the drawn shape
  nelvik.ico              the same picture as an icon (nelvik.exe's, and the
                          installed programs entry's): 16, 32 and 48 pixels,
                          each pixel of the art a square, transparent where
                          the picture is magenta

The bitmaps are 16 x 16, 24 bits per pixel, uncompressed, bottom-up rows.
Usage: make_bitmaps.py [output folder]   (default: this script's folder)
"""
import os
import struct
import sys

SIZE = 16
MAGENTA = (255, 0, 255)
WHITE = (255, 255, 255)
BLACK = (0, 0, 0)
EDGE = (112, 80, 0)        # envelope outline and flap
YELLOW = (255, 221, 0)     # envelope paper
NAVY = (0, 0, 128)         # arrow outline
BLUE = (0, 72, 255)        # arrow body

# The picture, top row first. Letters map to colours below; '.' is background.
ART = [
    "......NNNN......",
    "......NBBN......",
    "......NBBN......",
    "......NBBN......",
    "......NBBN......",
    "......NBBN......",
    "..NNNNNBBNNNNN..",
    "EEENBBBBBBBBNEEE",
    "EYYENBBBBBBNEYYE",
    "EYYYENBBBBNEYYYE",
    "EYYYYENBBNEYYYYE",
    "EYYYYYENNEYYYYYE",
    "EYYYYYYEEYYYYYYE",
    "EYYYYYYYYYYYYYYE",
    "EYYYYYYYYYYYYYYE",
    "EEEEEEEEEEEEEEEE",
]
PALETTE = {".": MAGENTA, "E": EDGE, "Y": YELLOW, "N": NAVY, "B": BLUE}


def picture():
    assert len(ART) == SIZE and all(len(r) == SIZE for r in ART)
    return [[PALETTE[c] for c in row] for row in ART]


def mask(pixels):
    return [[WHITE if p == MAGENTA else BLACK for p in row] for row in pixels]


def bmp_bytes(pixels):
    """BITMAPFILEHEADER + BITMAPINFOHEADER + bottom-up BGR rows, each padded to 4 bytes."""
    height, width = len(pixels), len(pixels[0])
    stride = (width * 3 + 3) & ~3
    rows = bytearray()
    for row in reversed(pixels):
        line = bytearray()
        for r, g, b in row:
            line += bytes((b, g, r))
        rows += line + bytes(stride - len(line))
    offset = 14 + 40
    file_header = struct.pack("<2sIHHI", b"BM", offset + len(rows), 0, 0, offset)
    info_header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(rows),
                              2835, 2835, 0, 0)
    return file_header + info_header + bytes(rows)


def icon_image(pixels, scale):
    """One image of an icon: BITMAPINFOHEADER (twice the height: the colours
    and the mask), bottom-up 32-bit BGRA rows, then the 1-bit AND mask, its
    rows padded to 4 bytes (set where the image is transparent)."""
    side = len(pixels) * scale
    rows = [[pixels[y // scale][x // scale] for x in range(side)] for y in range(side)]
    colours = bytearray()
    mask_rows = bytearray()
    mask_stride = ((side + 31) // 32) * 4
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, (r, g, b) in enumerate(row):
            clear = (r, g, b) == MAGENTA
            colours += bytes((0, 0, 0, 0) if clear else (b, g, r, 255))
            if clear:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask_rows += bits
    header = struct.pack("<IiiHHIIiiII", 40, side, side * 2, 1, 32, 0,
                         len(colours) + len(mask_rows), 0, 0, 0, 0)
    return header + bytes(colours) + bytes(mask_rows)


def ico_bytes(pixels, scales=(1, 2, 3)):
    """ICONDIR, one ICONDIRENTRY per image, then the images."""
    images = [icon_image(pixels, s) for s in scales]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, image in zip(scales, images):
        side = len(pixels) * s
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return out + b"".join(images)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    pic = picture()
    for name, pixels in (("button_picture_101.bmp", pic), ("button_mask_111.bmp", mask(pic))):
        with open(os.path.join(out, name), "wb") as f:
            f.write(bmp_bytes(pixels))
    with open(os.path.join(out, "nelvik.ico"), "wb") as f:
        f.write(ico_bytes(pic))


if __name__ == "__main__":
    main()

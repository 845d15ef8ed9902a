#!/usr/bin/env python3
"""Checks the toolbar button's pictures as the Windows test client printed
them (nelvik-client's "button picture: WxH RRGGBB..." and "button mask: ..."
lines) against the committed bitmap files, pixel for pixel.

  check-win32-button.py LOG PICTURE.bmp MASK.bmp
"""
import struct
import sys
from pathlib import Path


def pixels(bmp: Path):
    """Width, height and the RRGGBB text of an uncompressed 24-bit .bmp,
    rows from the top."""
    data = bmp.read_bytes()
    if data[:2] != b"BM":
        raise SystemExit(f"{bmp}: not a bitmap file")
    bits_at, = struct.unpack_from("<I", data, 10)
    width, height, planes, bit_count, compression = struct.unpack_from("<iiHHI", data, 18)
    if (planes, bit_count, compression) != (1, 24, 0):
        raise SystemExit(f"{bmp}: not an uncompressed 24-bit bitmap")
    rows = range(height) if height < 0 else range(height - 1, -1, -1)
    stride = (width * 3 + 3) & ~3
    out = []
    for y in rows:
        line = bits_at + y * stride
        for x in range(width):
            b, g, r = data[line + 3 * x: line + 3 * x + 3]
            out.append(f"{r:02X}{g:02X}{b:02X}")
    return f"{width}x{abs(height)} " + "".join(out)


def main():
    log, picture, mask = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
    shown = {}
    for line in log.read_text(encoding="utf-8", errors="replace").splitlines():
        for label in ("picture", "mask"):
            prefix = f"button {label}: "
            if line.startswith(prefix):
                shown[label] = line[len(prefix):].strip()
    for label, bmp in (("picture", picture), ("mask", mask)):
        got, want = shown.get(label), pixels(bmp)
        if got is None:
            raise SystemExit(f"{log}: no 'button {label}' line")
        if got != want:
            size = got.split(" ", 1)[0]
            raise SystemExit(f"button {label}: {size} and not the pixels of {bmp.name}")
    print("button: picture and mask as the bitmaps")


if __name__ == "__main__":
    main()

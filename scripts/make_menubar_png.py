#!/usr/bin/env python3
"""Draws static/menubar.png: a monochrome paw for the menu bar.

Black on transparent, so it can serve as a template image (the system tints
it). 44x44 pixels, the 2x size of a 22-point menu-bar icon. Only the standard
library: shapes are sampled 4x4 per pixel for smooth edges and written as an
RGBA PNG with zlib.

    python3 scripts/make_menubar_png.py [output]
"""
import math
import struct
import sys
import zlib
from pathlib import Path

SIZE = 44
SAMPLES = 4

# (centre x, centre y, radius x, radius y, rotation in degrees)
PAD = (22.0, 29.5, 10.5, 8.6, 0.0)
TOES = [
    (8.6, 18.6, 4.2, 5.4, -28.0),
    (16.6, 10.4, 4.4, 5.8, -8.0),
    (27.4, 10.4, 4.4, 5.8, 8.0),
    (35.4, 18.6, 4.2, 5.4, 28.0),
]


def inside(shape, x, y):
    cx, cy, rx, ry, deg = shape
    a = math.radians(deg)
    dx, dy = x - cx, y - cy
    u = dx * math.cos(a) + dy * math.sin(a)
    v = -dx * math.sin(a) + dy * math.cos(a)
    return (u / rx) ** 2 + (v / ry) ** 2 <= 1.0


def in_pad(x, y):
    # The main pad is an ellipse with its top drawn in a little, like a paw's
    # broad lower pad.
    cx, cy, rx, ry, _ = PAD
    if not inside(PAD, x, y):
        return False
    if y < cy - ry * 0.35:
        return abs(x - cx) <= rx * (0.55 + 0.45 * (y - (cy - ry)) / (ry * 0.65))
    return True


def coverage(px, py):
    hits = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            if in_pad(x, y) or any(inside(t, x, y) for t in TOES):
                hits += 1
    return hits / (SAMPLES * SAMPLES)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else (
        Path(__file__).resolve().parent.parent / "static" / "menubar.png")
    rows = []
    for y in range(SIZE):
        row = bytearray()
        for x in range(SIZE):
            row += bytes((0, 0, 0, round(255 * coverage(x, y))))
        rows.append(bytes(row))
    out.write_bytes(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()

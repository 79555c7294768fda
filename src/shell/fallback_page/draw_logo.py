#!/usr/bin/env python3
"""Draws the application logo: a 993 x 993 RGBA PNG, a rounded square with a gradient and a
white download arrow over a tray, transparent outside. Usage: draw_logo.py OUT.png"""
import struct
import sys
import zlib

SIZE = 993
RADIUS = 200.0
TOP = (0xF0, 0x3E, 0x52)     # warm red
BOTTOM = (0x7B, 0x2F, 0xF2)  # violet


def coverage_rounded_square(x, y):
    # Distance to the rounded square, anti-aliased over one pixel.
    cx = min(max(x, RADIUS), SIZE - RADIUS)
    cy = min(max(y, RADIUS), SIZE - RADIUS)
    d = ((x - cx) ** 2 + (y - cy) ** 2) ** 0.5 - RADIUS
    return min(max(0.5 - d, 0.0), 1.0)


def inside_arrow(x, y):
    c = SIZE / 2
    if abs(x - c) <= 60 and 210 <= y <= 560:           # shaft
        return True
    if 500 <= y <= 700 and abs(x - c) <= (700 - y) * 1.3:  # head
        return True
    if 760 <= y <= 820 and 250 <= x <= SIZE - 250:     # tray
        return True
    return False


def pixel(x, y):
    a = coverage_rounded_square(x + 0.5, y + 0.5)
    if a == 0.0:
        return b"\0\0\0\0"
    if inside_arrow(x, y):
        r, g, b = 255, 255, 255
    else:
        t = y / (SIZE - 1)
        r, g, b = (round(TOP[i] + (BOTTOM[i] - TOP[i]) * t) for i in range(3))
    return bytes((r, g, b, round(255 * a)))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main(out):
    rows = b"".join(b"\0" + b"".join(pixel(x, y) for x in range(SIZE)) for y in range(SIZE))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(rows, 9))
    png += chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1])

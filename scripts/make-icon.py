#!/usr/bin/python3
"""Draws the tray icon and writes src/agent/assets/icon.ico.

The artwork is a blue-to-teal tile with a white monitor and a phone in front of it,
drawn from signed distance functions so every size is anti-aliased on its own pixel
grid. The ICO holds seven 32-bit RGBA images (16 to 256 px), each stored as PNG.

Usage: scripts/make-icon.py [out.ico] [--png-dir DIR]
"""
import math
import os
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)

TOP = (0x1E, 0x6F, 0xD9)     # tile, top edge
BOTTOM = (0x14, 0xB8, 0xA6)  # tile, bottom edge
WHITE = (0xFF, 0xFF, 0xFF)
SCREEN = (0x0B, 0x2E, 0x5C)  # screens of the monitor and the phone


def rbox(px, py, cx, cy, hw, hh, r):
    """Signed distance from (px, py) to a rounded box (negative inside)."""
    qx = abs(px - cx) - hw + r
    qy = abs(py - cy) - hh + r
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def tile_colour(y):
    t = min(max((y - 0.04) / 0.92, 0.0), 1.0)
    return tuple(TOP[i] + (BOTTOM[i] - TOP[i]) * t for i in range(3))


# Layers from back to front: (distance function, colour function).
LAYERS = [
    (lambda x, y: rbox(x, y, 0.5, 0.5, 0.46, 0.46, 0.2), tile_colour),
    # monitor: frame, screen, neck, foot
    (lambda x, y: rbox(x, y, 0.42, 0.40, 0.30, 0.21, 0.05), lambda y: WHITE),
    (lambda x, y: rbox(x, y, 0.42, 0.40, 0.245, 0.155, 0.02), lambda y: SCREEN),
    (lambda x, y: rbox(x, y, 0.42, 0.655, 0.045, 0.05, 0.0), lambda y: WHITE),
    (lambda x, y: rbox(x, y, 0.42, 0.715, 0.14, 0.03, 0.025), lambda y: WHITE),
    # phone: a tile-coloured gap around it, body, screen
    (lambda x, y: rbox(x, y, 0.71, 0.62, 0.175, 0.265, 0.07), tile_colour),
    (lambda x, y: rbox(x, y, 0.71, 0.62, 0.13, 0.22, 0.045), lambda y: WHITE),
    (lambda x, y: rbox(x, y, 0.71, 0.605, 0.095, 0.165, 0.015), lambda y: SCREEN),
]


def render(n):
    """RGBA rows of an n x n image."""
    px = 1.0 / n
    rows = []
    for j in range(n):
        y = (j + 0.5) * px
        row = bytearray()
        for i in range(n):
            x = (i + 0.5) * px
            r = g = b = a = 0.0
            for sdf, colour in LAYERS:
                cover = min(max(0.5 - sdf(x, y) / px, 0.0), 1.0)
                if cover <= 0.0:
                    continue
                c = colour(y)
                # "over" with premultiplied channels
                r = c[0] * cover + r * (1 - cover)
                g = c[1] * cover + g * (1 - cover)
                b = c[2] * cover + b * (1 - cover)
                a = cover + a * (1 - cover)
            if a > 0:
                row += bytes((round(r / a), round(g / a), round(b / a), round(a * 255)))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png(n, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\0" + row for row in rows)  # filter 0 on every row
    ihdr = struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    blobs = b""
    for n, data in images:
        dim = 0 if n >= 256 else n
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return out + blobs


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "..", "src", "agent", "assets", "icon.ico")
    png_dir = None
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == "--png-dir":
            png_dir = args.pop(0)
        else:
            out = a
    images = []
    for n in SIZES:
        data = png(n, render(n))
        images.append((n, data))
        if png_dir:
            os.makedirs(png_dir, exist_ok=True)
            with open(os.path.join(png_dir, "icon-%d.png" % n), "wb") as f:
                f.write(data)
    with open(out, "wb") as f:
        f.write(ico(images))
    print("%s: %d bytes" % (out, os.path.getsize(out)))


if __name__ == "__main__":
    main(sys.argv[1:])

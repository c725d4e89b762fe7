#!/usr/bin/env python3
"""Draws the three emblem icons (up to date, pending, not uploaded) in the sizes the hicolor theme
installs, as PNG files beside this script. Run it again after changing the art."""
import math
import os
import struct
import zlib

SIZES = (16, 22, 32, 48)
SUPER = 4  # samples per pixel edge, for smooth edges


def dist_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    cx, cy = ax + t * dx, ay + t * dy
    return math.hypot(px - cx, py - cy)


def glyph_check(x, y):
    return min(dist_to_segment(x, y, 0.28, 0.52, 0.44, 0.68),
               dist_to_segment(x, y, 0.44, 0.68, 0.73, 0.34)) < 0.075


def glyph_clock(x, y):
    return min(dist_to_segment(x, y, 0.5, 0.5, 0.5, 0.27),
               dist_to_segment(x, y, 0.5, 0.5, 0.68, 0.6)) < 0.07


def glyph_bar(x, y):
    return dist_to_segment(x, y, 0.3, 0.5, 0.7, 0.5) < 0.08


ICONS = {
    "emblem-kivosync-uptodate": ((46, 160, 67), glyph_check),
    "emblem-kivosync-pending": ((33, 111, 206), glyph_clock),
    "emblem-kivosync-notuploaded": ((120, 120, 120), glyph_bar),
}


def render(size, colour, glyph):
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter: none
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SUPER):
                for sx in range(SUPER):
                    x = (px + (sx + 0.5) / SUPER) / size
                    y = (py + (sy + 0.5) / SUPER) / size
                    r = math.hypot(x - 0.5, y - 0.5)
                    if r > 0.47:
                        continue
                    if r > 0.42:
                        c = (255, 255, 255)  # white rim, visible on any background
                    elif glyph(x, y):
                        c = (255, 255, 255)
                    else:
                        c = colour
                    acc[0] += c[0]
                    acc[1] += c[1]
                    acc[2] += c[2]
                    acc[3] += 1
            n = SUPER * SUPER
            if acc[3]:
                row += bytes([int(acc[0] / acc[3]), int(acc[1] / acc[3]), int(acc[2] / acc[3]),
                              int(255 * acc[3] / n)])
            else:
                row += bytes([0, 0, 0, 0])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for size in SIZES:
        folder = os.path.join(here, "%dx%d" % (size, size))
        os.makedirs(folder, exist_ok=True)
        for name, (colour, glyph) in ICONS.items():
            with open(os.path.join(folder, name + ".png"), "wb") as f:
                f.write(png(size, render(size, colour, glyph)))


if __name__ == "__main__":
    main()

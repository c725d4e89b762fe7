#!/usr/bin/env python3
"""Builds the C data of the resource library liblangpack.so: the string tables of strings/*.txt in
the string-block layout, and the images and icons, drawn here as simple PNG art at the ids and
pixel sizes the client program asks for. The output holds data only (see langpack_format.h).

usage: make_langpack.py <strings folder> <output .c file> [<folder to also write the PNGs to>]
"""
import os
import struct
import sys
import zlib

# Language of each table file (Windows language identifiers, as the client looks them up).
LANGUAGES = {
    "en.txt": 9,
    "en-GB.txt": 2057,
    "de.txt": 7,
    "fr.txt": 12,
    "it.txt": 16,
    "nl.txt": 19,
    "es-ES.txt": 3082,
    "pt-BR.txt": 1046,
    "ja-JP.txt": 1041,
}

IMAGE_LANG = 9

# Image id -> (width, height, what it shows).
IMAGES = {
    2002: (102, 29, "banner"),       # the mark and the product name
    2004: (113, 95, "logo"),
    2010: (40, 40, "status"),        # the Status tab's icon
    2011: (40, 40, "gear"),          # the Settings tab's icon
    2012: (43, 37, "folder"),
    2013: (70, 70, "tab"),           # tab backgrounds: normal, selected, hover
    2014: (70, 70, "tabselected"),
    2015: (70, 70, "tabhover"),
    2016: (288, 24, "spinner"),      # the busy indicator's twelve frames
    2020: (16, 16, "slicedisabled"),  # gauge slices, stretched sideways
    2021: (16, 16, "sliceother"),
    2022: (16, 16, "sliceused"),
    2023: (16, 16, "sliceempty"),
    2025: (14, 14, "arrow"),
    2029: (52, 40, "caution"),       # the message box's exclamation
    2030: (38, 70, "tab"),
    2031: (38, 70, "tabhover"),
    2038: (64, 64, "error"),         # transfer history: a failed transfer,
    2039: (16, 16, "error"),
    2040: (64, 64, "ok"),            # a finished one
    2041: (16, 16, "ok"),
    2042: (64, 64, "retry"),         # one that is retried,
    2043: (16, 16, "retry"),
    2046: (64, 64, "error"),
    2047: (16, 16, "error"),
    2048: (11, 18, "marker"),
    2052: (25, 22, "caution"),       # the encryption dialog's warning
    2054: (16, 16, "warning"),       # storage nearly full, and full
    2055: (16, 16, "error"),
}

# Icon group -> (sizes, what it shows). Groups 1 and 201 are the application icon; the others are
# the tray states.
ICONS = {
    1: ((16, 24, 32, 48, 64, 128, 256), "app"),
    201: ((16, 24, 32, 48, 64, 128, 256), "app"),
    4: ((16,), "ok"),
    148: ((16,), "offline"),
    149: ((16,), "warning"),
    150: ((16,), "error"),
    151: ((16,), "syncing"),
    153: ((16,), "paused"),
}

BLUE = (30, 110, 200)
GREEN = (40, 160, 80)
AMBER = (230, 160, 20)
RED = (205, 50, 45)
GREY = (140, 140, 140)
WHITE = (255, 255, 255)


def read_table(path):
    """id -> text of one table file."""
    texts = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            if "\t" not in line:
                sys.exit("%s:%d: no tab after the id" % (path, number))
            ident, text = line.split("\t", 1)
            ident = int(ident)
            if not 0 < ident < 65536:
                sys.exit("%s:%d: id out of range" % (path, number))
            if ident in texts:
                sys.exit("%s:%d: id %d given twice" % (path, number, ident))
            out, i = [], 0
            while i < len(text):
                c = text[i]
                if c == "\\" and i + 1 < len(text):
                    nxt = text[i + 1]
                    out.append({"n": "\n", "t": "\t", "\\": "\\"}.get(nxt, "\\" + nxt))
                    i += 2
                    continue
                out.append(c)
                i += 1
            texts[ident] = "".join(out)
    return texts


def string_blocks(texts):
    """block id -> list of 16-bit units in the string-block layout."""
    blocks = {}
    for ident in sorted(texts):
        blocks.setdefault(ident // 16 + 1, [None] * 16)[ident % 16] = texts[ident]
    result = {}
    for block, entries in blocks.items():
        units = []
        for text in entries:
            if not text:
                units.append(0)
                continue
            encoded = text.encode("utf-16-le")
            chars = list(struct.unpack("<%dH" % (len(encoded) // 2), encoded)) + [0]
            units.append(len(chars))
            units.extend(chars)
        result[block] = units
    return result


def png(width, height, pixels):
    """PNG bytes of RGBA rows."""
    raw = b"".join(b"\0" + bytes(row) for row in pixels)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def _rounded(u, v, w, h, radius):
    """Inside a rectangle of the image's pixel size with corners of the given pixel radius."""
    x, y = u * w, v * h
    dx = max(radius - x, x - (w - radius), 0)
    dy = max(radius - y, y - (h - radius), 0)
    return dx * dx + dy * dy <= radius * radius


def _segment(px, py, ax, ay, bx, by, width):
    """Within width/2 of the segment a-b (unit coordinates)."""
    vx, vy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)))
    qx, qy = ax + t * vx - px, ay + t * vy - py
    return qx * qx + qy * qy <= (width / 2) ** 2


def _triangle(px, py, a, b, c):
    def side(p, q):
        return (q[0] - p[0]) * (py - p[1]) - (q[1] - p[1]) * (px - p[0])
    s1, s2, s3 = side(a, b), side(b, c), side(c, a)
    return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)


def _tick(u, v):
    return _segment(u, v, 0.27, 0.52, 0.43, 0.68, 0.13) or _segment(u, v, 0.43, 0.68, 0.74, 0.33, 0.13)


def _exclamation(u, v):
    return _segment(u, v, 0.5, 0.24, 0.5, 0.56, 0.14) or (u - 0.5) ** 2 + (v - 0.74) ** 2 <= 0.075 ** 2


def _circling_arrows(u, v):
    """Two arrows chasing each other round a ring: the sync mark."""
    import math
    dx, dy = u - 0.5, v - 0.5
    r = math.hypot(dx, dy)
    angle = math.degrees(math.atan2(dy, dx)) % 360
    ring = abs(r - 0.26) < 0.065 and not (75 < angle < 105 or 255 < angle < 285)
    heads = (_triangle(u, v, (0.5, 0.1), (0.5, 0.38), (0.7, 0.24))
             or _triangle(u, v, (0.5, 0.9), (0.5, 0.62), (0.3, 0.76)))
    return ring or heads


def _gear(u, v):
    import math
    dx, dy = u - 0.5, v - 0.5
    r = math.hypot(dx, dy)
    angle = math.atan2(dy, dx)
    tooth = 0.5 + 0.5 * math.cos(8 * angle)
    outer = 0.3 + (0.12 if tooth > 0.45 else 0.0)
    return 0.13 < r <= outer


def _badge(kind, u, v, w, h):
    """A rounded square of a state's colour with its white mark; None outside it."""
    colour, mark = {
        "ok": (GREEN, _tick),
        "warning": (AMBER, _exclamation),
        "error": (RED, _exclamation),
        "paused": (GREY, lambda a, b: (0.3 < a < 0.43 or 0.57 < a < 0.7) and 0.25 < b < 0.75),
        "offline": (GREY, _circling_arrows),
        "syncing": (BLUE, _circling_arrows),
        "app": (BLUE, _circling_arrows),
        "retry": (AMBER, _circling_arrows),
    }[kind]
    if not _rounded(u, v, w, h, max(2, min(w, h) / 5)):
        return None
    return WHITE if mark(u, v) else colour


def _shade(colour, v, spread=0.22):
    """Lighter at the top, darker at the bottom."""
    f = 1 + spread * (0.5 - v) * 2
    return tuple(max(0, min(255, int(c * f))) for c in colour)


def _tab(kind, u, v, w, h):
    top, bottom = {"tab": ((236, 236, 236), (214, 214, 214)),
                   "tabselected": ((255, 255, 255), (246, 246, 246)),
                   "tabhover": ((240, 246, 253), (220, 232, 247))}[kind]
    radius = min(6, w / 6)
    if not _rounded(u, v, w, h + radius, radius):  # round only the top corners
        return None
    x, y = u * w, v * h
    if x < 1 or x > w - 1 or y < 1:
        return (170, 170, 170)
    if kind == "tabselected" and y > h - 3:
        return BLUE
    return tuple(int(a + (b - a) * v) for a, b in zip(top, bottom))


# The product name beside the mark of the bottom banner, drawn as strokes. Each glyph: its advance
# and its strokes as polylines, in units of the capital height (y 0 at the capital's top, 1 on the
# baseline, 0.3 the top of the small letters, 1.3 the bottom of a descender).
def _ellipse(cx, cy, rx, ry, steps=24):
    import math
    return [(cx + rx * math.cos(2 * math.pi * i / steps), cy + ry * math.sin(2 * math.pi * i / steps))
            for i in range(steps + 1)]


GLYPHS = {
    "K": (0.62, [[(0.05, 0.0), (0.05, 1.0)], [(0.6, 0.0), (0.05, 0.62)], [(0.25, 0.45), (0.62, 1.0)]]),
    "i": (0.2, [[(0.1, 0.32), (0.1, 1.0)], [(0.1, 0.05), (0.1, 0.1)]]),
    "v": (0.55, [[(0.02, 0.3), (0.275, 1.0), (0.53, 0.3)]]),
    "o": (0.58, [_ellipse(0.29, 0.65, 0.26, 0.34)]),
    " ": (0.3, []),
    "S": (0.6, [[(0.56, 0.12), (0.45, 0.03), (0.3, 0.0), (0.14, 0.03), (0.05, 0.13), (0.06, 0.27),
                 (0.18, 0.4), (0.42, 0.52), (0.55, 0.64), (0.57, 0.8), (0.48, 0.94), (0.3, 1.0),
                 (0.12, 0.96), (0.02, 0.86)]]),
    "y": (0.55, [[(0.02, 0.3), (0.28, 0.98)], [(0.53, 0.3), (0.2, 1.3), (0.08, 1.3)]]),
    "n": (0.55, [[(0.06, 0.3), (0.06, 1.0)],
                 [(0.06, 0.45), (0.16, 0.34), (0.3, 0.3), (0.44, 0.33), (0.5, 0.43), (0.5, 1.0)]]),
    "c": (0.52, [[(0.5, 0.4), (0.4, 0.32), (0.27, 0.3), (0.13, 0.35), (0.04, 0.5), (0.03, 0.65),
                  (0.06, 0.82), (0.16, 0.95), (0.3, 1.0), (0.42, 0.98), (0.51, 0.9)]]),
}
WORDMARK = "Kivo Sync"
_wordmarks = {}


def _wordmark_segments(w, h):
    """The name's strokes as pixel segments (with their bounding boxes) fitted into the banner to
    the right of its square mark, and the stroke width."""
    if (w, h) not in _wordmarks:
        gap = 0.12
        advance = sum(GLYPHS[c][0] for c in WORDMARK) + gap * (len(WORDMARK) - 1)
        left, right = h + 5, w - 2
        cap = min((right - left) / advance, h * 0.45)
        top = (h - cap * 1.15) / 2
        stroke = max(1.6, cap * 0.16)
        segments, x = [], left
        for c in WORDMARK:
            width, lines = GLYPHS[c]
            for line in lines:
                for (ax, ay), (bx, by) in zip(line, line[1:]):
                    a = (x + ax * cap, top + ay * cap)
                    b = (x + bx * cap, top + by * cap)
                    pad = stroke / 2
                    box = (min(a[0], b[0]) - pad, min(a[1], b[1]) - pad,
                           max(a[0], b[0]) + pad, max(a[1], b[1]) + pad)
                    segments.append((a, b, box))
            x += (width + gap) * cap
        _wordmarks[(w, h)] = (segments, stroke)
    return _wordmarks[(w, h)]


def _wordmark(px, py, w, h):
    segments, stroke = _wordmark_segments(w, h)
    for (ax, ay), (bx, by), (x0, y0, x1, y1) in segments:
        if x0 <= px <= x1 and y0 <= py <= y1:
            if (ax, ay) == (bx, by):
                if (px - ax) ** 2 + (py - ay) ** 2 <= (stroke / 2) ** 2:
                    return True
            elif _segment(px, py, ax, ay, bx, by, stroke):
                return True
    return False


def _spinner(u, v, w, h):
    """One of the square frames, side by side, of a busy indicator: twelve spokes round a ring,
    the leading one in full colour and those behind it fading; each frame moves the lead on by
    one spoke, clockwise."""
    import math
    frames = max(1, w // h)
    frame = min(frames - 1, int(u * frames))
    x, y = u * frames - frame, v
    for spoke in range(12):
        angle = math.radians(spoke * 30 - 90)
        ax, ay = 0.5 + 0.2 * math.cos(angle), 0.5 + 0.2 * math.sin(angle)
        bx, by = 0.5 + 0.4 * math.cos(angle), 0.5 + 0.4 * math.sin(angle)
        if _segment(x, y, ax, ay, bx, by, 0.11):
            behind = (frame * 12 // frames - spoke) % 12
            fade = min(1.0, behind / 8)
            return tuple(int(c + (218 - c) * fade) for c in BLUE)
    return None


def _pixel(kind, u, v, w, h):
    """Colour at one sample point (unit coordinates), or None where the image is transparent."""
    if kind in ("ok", "warning", "error", "paused", "offline", "syncing", "app", "retry"):
        return _badge(kind, u, v, w, h)
    if kind.startswith("slice"):
        colour = {"sliceused": (60, 140, 230), "sliceother": (150, 100, 200),
                  "sliceempty": (232, 232, 232), "slicedisabled": (190, 190, 190)}[kind]
        return _shade(colour, v)
    if kind.startswith("tab"):
        return _tab(kind, u, v, w, h)
    if kind == "spinner":
        return _spinner(u, v, w, h)
    if kind == "status":
        if (u - 0.5) ** 2 + (v - 0.5) ** 2 > 0.45 ** 2:
            return None
        return WHITE if _tick(u, v) else GREEN
    if kind == "gear":
        return (90, 100, 120) if _gear(u, v) else None
    if kind == "folder":
        body = 0.05 < u < 0.95 and 0.28 < v < 0.92
        flap = 0.05 < u < 0.45 and 0.12 < v <= 0.28
        if not (body or flap):
            return None
        return _shade((240, 196, 80), v) if body else (220, 170, 60)
    if kind == "caution":
        # A warning triangle centred in the wider-than-tall image.
        x = 0.5 + (u - 0.5) * w / h
        if not _triangle(x, v, (0.5, 0.05), (0.04, 0.93), (0.96, 0.93)):
            return None
        return (40, 40, 40) if _exclamation(0.5 + (x - 0.5) * 1.6, (v - 0.38) * 1.6 + 0.24) else AMBER
    if kind == "marker":
        # A pin pointing down at the scale.
        if _triangle(u, v, (0.0, 0.0), (1.0, 0.0), (0.5, 0.65)) or (0.35 < u < 0.65 and v < 1):
            return (70, 70, 70)
        return None
    if kind == "arrow":
        return (90, 90, 90) if _triangle(u, v, (0.3, 0.15), (0.3, 0.85), (0.8, 0.5)) else None
    if kind in ("logo", "banner"):
        side = min(w, h)
        x = u * w / side
        if kind == "banner" and x > 1:
            # The product name to the right of the mark.
            return BLUE if _wordmark(u * w, v * h, w, h) else None
        if kind == "logo":
            x = 0.5 + (u - 0.5) * w / h
        if not _rounded(x, v, side, side, side / 5):
            return None
        return WHITE if _circling_arrows(x, v) else BLUE
    raise ValueError("no art for " + kind)


_drawn = {}


def draw(width, height, kind):
    """The art of one image: each pixel the average of n x n samples, so edges are smooth (fewer
    samples on large icons, whose edges need them less)."""
    key = (width, height, kind)
    if key not in _drawn:
        _drawn[key] = _render(width, height, kind, 4 if width * height <= 64 * 64 else 2)
    return _drawn[key]


def _render(width, height, kind, n):
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            acc, hits = [0, 0, 0], 0
            for sy in range(n):
                for sx in range(n):
                    u = (x + (sx + 0.5) / n) / width
                    v = (y + (sy + 0.5) / n) / height
                    c = _pixel(kind, u, v, width, height)
                    if c is not None:
                        hits += 1
                        acc = [a + b for a, b in zip(acc, c)]
            if hits:
                row += [acc[0] // hits, acc[1] // hits, acc[2] // hits, 255 * hits // (n * n)]
            else:
                row += [0, 0, 0, 0]
        rows.append(row)
    return png(width, height, rows)


def c_bytes(name, data, ctype="unsigned char", fmt="0x%02x"):
    items = [fmt % b for b in data]
    lines = [", ".join(items[i:i + 16]) for i in range(0, len(items), 16)]
    return "static const %s %s[%d] = {\n    %s\n};\n" % (ctype, name, max(1, len(items)),
                                                      ",\n    ".join(lines) or "0")


def main():
    strings_dir, out_path = sys.argv[1], sys.argv[2]
    png_dir = sys.argv[3] if len(sys.argv) > 3 else None
    parts = ['/* Generated by resources/make_langpack.py; do not edit. */\n',
             '#include "langpack_format.h"\n\n']
    blocks, images, icons = [], [], []
    tables = sorted(f for f in os.listdir(strings_dir) if f.endswith(".txt"))
    for fname in tables:
        if fname not in LANGUAGES:
            sys.exit("%s: not a language of the library" % fname)
    for fname in tables:
        lang = LANGUAGES[fname]
        for block, units in sorted(string_blocks(read_table(os.path.join(strings_dir, fname))).items()):
            name = "s_%d_%d" % (lang, block)
            parts.append(c_bytes(name, units, "uint16_t", "0x%04x"))
            blocks.append("{%d, %d, %d, %s}" % (lang, block, len(units), name))
    for ident, (w, h, kind) in sorted(IMAGES.items()):
        data = draw(w, h, kind)
        if png_dir:
            with open(os.path.join(png_dir, "image_%d.png" % ident), "wb") as f:
                f.write(data)
        name = "img_%d" % ident
        parts.append(c_bytes(name, data))
        images.append("{%d, %d, %d, %s}" % (ident, IMAGE_LANG, len(data), name))
    for group, (sizes, kind) in sorted(ICONS.items()):
        for size in sizes:
            data = draw(size, size, kind)
            name = "icon_%d_%d" % (group, size)
            parts.append(c_bytes(name, data))
            icons.append("{%d, %d, %d, %d, %d, %s}" % (group, IMAGE_LANG, size, size, len(data), name))
    parts.append("static const struct KivoLangpackStringBlock string_blocks[] = {\n    %s\n};\n"
                 % ",\n    ".join(blocks))
    parts.append("static const struct KivoLangpackImage images[] = {\n    %s\n};\n" % ",\n    ".join(images))
    parts.append("static const struct KivoLangpackIconImage icon_images[] = {\n    %s\n};\n"
                 % ",\n    ".join(icons))
    parts.append("__attribute__((visibility(\"default\"))) const struct KivoLangpackTable kivo_langpack = {\n"
                 "    KIVO_LANGPACK_MAGIC, KIVO_LANGPACK_VERSION,\n"
                 "    %d, string_blocks, %d, images, %d, icon_images\n};\n"
                 % (len(blocks), len(images), len(icons)))
    tmp = out_path + ".tmp"
    with open(tmp, "w") as f:
        f.write("".join(parts))
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main()

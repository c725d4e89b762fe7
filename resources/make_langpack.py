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
    2002: (102, 29, "logo"),
    2004: (113, 95, "logo"),
    2010: (40, 40, "ok"),
    2011: (40, 40, "warning"),
    2012: (43, 37, "folder"),
    2013: (70, 70, "ok"),
    2014: (70, 70, "warning"),
    2015: (70, 70, "error"),
    2016: (288, 24, "gauge"),
    2020: (16, 16, "gauge"),
    2021: (16, 16, "backup"),
    2022: (16, 16, "sync"),
    2023: (16, 16, "free"),
    2025: (14, 14, "arrow"),
    2029: (52, 40, "computer"),
    2030: (38, 70, "tab"),
    2031: (38, 70, "tabselected"),
    2038: (64, 64, "upload"),
    2039: (16, 16, "upload"),
    2040: (64, 64, "ok"),
    2041: (16, 16, "ok"),
    2042: (64, 64, "download"),
    2043: (16, 16, "download"),
    2046: (64, 64, "error"),
    2047: (16, 16, "error"),
    2048: (11, 18, "arrow"),
    2052: (25, 22, "folder"),
    2054: (16, 16, "ok"),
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

COLOURS = {
    "logo": (30, 110, 200),
    "ok": (40, 170, 80),
    "warning": (235, 175, 30),
    "error": (210, 50, 45),
    "folder": (240, 200, 90),
    "gauge": (90, 160, 230),
    "backup": (150, 100, 200),
    "sync": (60, 140, 230),
    "free": (220, 220, 220),
    "arrow": (90, 90, 90),
    "computer": (80, 90, 110),
    "tab": (225, 225, 225),
    "tabselected": (250, 250, 250),
    "upload": (60, 140, 230),
    "download": (40, 170, 80),
    "app": (30, 110, 200),
    "offline": (150, 150, 150),
    "syncing": (60, 140, 230),
    "paused": (120, 120, 120),
}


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


def draw(width, height, kind):
    """Simple art: a rounded badge of the kind's colour with a mark, on a transparent ground."""
    r, g, b = COLOURS[kind]
    rows = []
    rad = max(2, min(width, height) // 5)
    for y in range(height):
        row = []
        for x in range(width):
            dx = max(rad - x, x - (width - 1 - rad), 0)
            dy = max(rad - y, y - (height - 1 - rad), 0)
            inside = dx * dx + dy * dy <= rad * rad
            if not inside:
                row += [0, 0, 0, 0]
                continue
            px = (r, g, b)
            u, v = x / max(1, width - 1), y / max(1, height - 1)
            if kind in ("ok", "app") and abs(v - (0.7 - abs(u - 0.4))) < 0.09 and 0.2 < u < 0.8:
                px = (255, 255, 255)  # a tick
            elif kind in ("warning", "error") and 0.45 < u < 0.55 and (0.2 < v < 0.6 or 0.7 < v < 0.8):
                px = (255, 255, 255)  # an exclamation mark
            elif kind == "paused" and (0.3 < u < 0.42 or 0.58 < u < 0.7) and 0.25 < v < 0.75:
                px = (255, 255, 255)  # two bars
            elif kind in ("syncing", "sync", "upload", "download") and abs(((u - 0.5) ** 2 + (v - 0.5) ** 2) ** 0.5 - 0.28) < 0.07:
                px = (255, 255, 255)  # a ring
            elif kind == "gauge" and u > 0.6:
                px = (230, 230, 230)
            row += [px[0], px[1], px[2], 255]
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

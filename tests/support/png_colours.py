#!/usr/bin/env python3
"""Reads a PNG (8-bit RGB or RGBA, not interlaced, as browsers save screenshots) and prints
how many distinct colours it has, the share of pixels that are not the page's white, and
for each colour given as RRGGBB how many pixels are within 3 of it on every channel.
Usage: png_colours.py FILE [RRGGBB...]"""
import struct
import sys
import zlib


def pixels(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"{path}: not a PNG")
    at, idat, width = 8, b"", 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour not in (2, 6) or interlace:
                raise SystemExit(f"{path}: depth {depth}, colour type {colour}, interlace {interlace} not read here")
            size = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * size
    previous = bytearray(stride)
    rows = []
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - size] if i >= size else 0
            b = previous[i]
            c = previous[i - size] if i >= size else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(line)
        previous = line
    for line in rows:
        for x in range(width):
            yield tuple(line[x * size:x * size + 3])


def main():
    path, wanted = sys.argv[1], [tuple(int(w[i:i + 2], 16) for i in (0, 2, 4)) for w in sys.argv[2:]]
    counts = {}
    for p in pixels(path):
        counts[p] = counts.get(p, 0) + 1
    total = sum(counts.values())
    white = counts.get((255, 255, 255), 0)
    print(f"colours {len(counts)}")
    print(f"not_white {(total - white) / total:.4f}")
    for w in wanted:
        near = sum(n for c, n in counts.items() if all(abs(c[i] - w[i]) <= 3 for i in range(3)))
        print("%02X%02X%02X %d" % (w + (near,)))


main()

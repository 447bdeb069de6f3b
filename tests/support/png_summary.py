#!/usr/bin/env python3
"""What a PNG shows, for tests that look at a rendered drawing.

usage: png_summary.py FILE [RRGGBB...]

Prints one line: the width, the height, the number of distinct colours, then for each colour
asked for the number of pixels within a small distance of it. Only the standard library is
used: 8-bit RGB or RGBA images without interlacing, which is what Chromium writes.
"""
import struct
import sys
import zlib


def pixels(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit("not a PNG")
    offset, idat, header = 8, b"", None
    while offset < len(data):
        length, kind = struct.unpack(">I4s", data[offset:offset + 8])
        body = data[offset + 8:offset + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        offset += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise SystemExit("unsupported PNG: depth %d colour type %d interlace %d"
                         % (depth, colour, interlace))
    channels = 3 if colour == 2 else 4
    stride = width * channels
    raw = zlib.decompress(idat)
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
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
    colours = [tuple(row[x * channels:x * channels + 3]) for row in rows for x in range(width)]
    return width, height, colours


def main():
    width, height, colours = pixels(sys.argv[1])
    counts = {}
    for c in colours:
        counts[c] = counts.get(c, 0) + 1
    out = [str(width), str(height), str(len(counts))]
    for wanted in sys.argv[2:]:
        target = tuple(int(wanted[i:i + 2], 16) for i in (0, 2, 4))
        near = sum(n for c, n in counts.items()
                   if sum(abs(c[k] - target[k]) for k in range(3)) <= 60)
        out.append(str(near))
    print(" ".join(out))


main()

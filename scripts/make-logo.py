#!/usr/bin/env python3
"""Draws the logo of the web pages (share/http/penguin.png): a penguin in front of a disc.

Uses only the standard library. Every pixel is sampled 4 x 4 times, so the edges are smooth.
Usage: make-logo.py [output file] (default: share/http/penguin.png beside this script's directory).
"""
import math
import os
import struct
import sys
import zlib

SIZE = 128
SAMPLES = 4


def ellipse(cx, cy, rx, ry):
    return lambda x, y: ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0


def ring(cx, cy, r_in, r_out):
    def inside(x, y):
        d = math.hypot(x - cx, y - cy)
        return r_in <= d <= r_out
    return inside


def triangle(a, b, c):
    def side(p, q, x, y):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])

    def inside(x, y):
        s1, s2, s3 = side(a, b, x, y), side(b, c, x, y), side(c, a, x, y)
        return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)
    return inside


def disc_colour(x, y):
    # A silver disc whose shine turns with the angle, like the rainbow of a written CD.
    a = math.atan2(y - 52, x - 64)
    shine = 0.5 + 0.5 * math.cos(2 * a)
    r = int(170 + 60 * shine + 20 * math.sin(3 * a))
    g = int(185 + 50 * shine)
    b = int(215 + 35 * (1 - shine))
    return (min(r, 255), min(g, 255), min(b, 255), 255)


# Layers from back to front: (shape, colour or colour function).
LAYERS = [
    (ring(64, 52, 9, 48), disc_colour),
    (ring(64, 52, 46.5, 48), (120, 132, 150, 255)),
    (ellipse(64, 80, 29, 38), (28, 32, 40, 255)),  # body
    (ellipse(36, 84, 8, 22), (28, 32, 40, 255)),  # left flipper
    (ellipse(92, 84, 8, 22), (28, 32, 40, 255)),  # right flipper
    (ellipse(64, 88, 20, 28), (246, 246, 242, 255)),  # belly
    (ellipse(64, 50, 21, 19), (28, 32, 40, 255)),  # head
    (ellipse(56, 48, 6.5, 7.5), (255, 255, 255, 255)),  # eyes
    (ellipse(72, 48, 6.5, 7.5), (255, 255, 255, 255)),
    (ellipse(57.5, 49.5, 3, 3.6), (20, 20, 24, 255)),
    (ellipse(70.5, 49.5, 3, 3.6), (20, 20, 24, 255)),
    (triangle((55, 57), (73, 57), (64, 68)), (240, 168, 40, 255)),  # beak
    (ellipse(52, 117, 12, 5), (240, 168, 40, 255)),  # feet
    (ellipse(76, 117, 12, 5), (240, 168, 40, 255)),
]


def pixel(px, py):
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            colour = (0, 0, 0, 0)
            for inside, paint in LAYERS:
                if inside(x, y):
                    colour = paint(x, y) if callable(paint) else paint
            for i in range(4):
                acc[i] += colour[i] * (colour[3] / 255.0 if i < 3 else 1.0)
    n = SAMPLES * SAMPLES
    alpha = acc[3] / n
    if alpha == 0:
        return (0, 0, 0, 0)
    # Colours were summed weighted by their coverage; divide by it to get straight alpha.
    return tuple(int(round(acc[i] / n * 255.0 / alpha)) for i in range(3)) + (int(round(alpha)),)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "share", "http", "penguin.png")
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    with open(out, "wb") as f:
        f.write(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Draws the utility's application icon (icon resource 128) and writes it as
QUARNEL_IO_Utility.ico in this folder: 16, 32 and 48 pixel images, 32-bit with
alpha. Standard library only; run it again after changing the drawing and commit
both the script and the .ico.

The drawing: a rounded square in deep blue, a white ring with a tail (the board's
initial) and an amber dot for the board's I/O port, each sampled 4 x 4 per pixel for
smooth edges."""
import math
import struct
from pathlib import Path

SIZES = (16, 32, 48)
SAMPLES = 4


def coverage(inside, x, y):
    hits = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            if inside(x + (sx + 0.5) / SAMPLES, y + (sy + 0.5) / SAMPLES):
                hits += 1
    return hits / (SAMPLES * SAMPLES)


def shapes(n):
    """The three shapes as predicates over pixel coordinates of an n x n image."""
    s = n / 48.0
    radius = 9 * s

    def rounded_square(x, y):
        lo, hi = 1 * s, n - 1 * s
        cx = min(max(x, lo + radius), hi - radius)
        cy = min(max(y, lo + radius), hi - radius)
        return lo <= x <= hi and lo <= y <= hi and math.hypot(x - cx, y - cy) <= radius

    cx, cy = 22 * s, 22 * s

    def ring(x, y):
        d = math.hypot(x - cx, y - cy)
        if 9.5 * s <= d <= 15.5 * s:
            return True
        # The tail: a thick stroke from the ring towards the lower right corner.
        ux, uy = x - 29 * s, y - 29 * s
        along = (ux + uy) / math.sqrt(2)
        across = (ux - uy) / math.sqrt(2)
        return -4 * s <= along <= 9 * s and abs(across) <= 3.2 * s

    def dot(x, y):
        return math.hypot(x - cx, y - cy) <= 4.8 * s

    return rounded_square, ring, dot


def render(n):
    square, ring, dot = shapes(n)
    rows = []
    for y in range(n):
        row = []
        for x in range(n):
            a = coverage(square, x, y)
            # Background: deep blue, lighter towards the top.
            t = y / max(n - 1, 1)
            r, g, b = 30 + 20 * (1 - t), 70 + 40 * (1 - t), 150 + 50 * (1 - t)
            for inside, colour in ((ring, (255, 255, 255)), (dot, (255, 176, 32))):
                c = coverage(inside, x, y)
                r, g, b = (r * (1 - c) + colour[0] * c, g * (1 - c) + colour[1] * c,
                           b * (1 - c) + colour[2] * c)
            row.append((round(b), round(g), round(r), round(255 * a)))
        rows.append(row)
    return rows


def dib(n):
    """One icon image: BITMAPINFOHEADER (double height), BGRA bottom-up rows, and
    the AND mask (all zero: the alpha channel decides)."""
    pixels = render(n)
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = b"".join(bytes(p) for row in reversed(pixels) for p in row)
    mask_row = ((n + 31) // 32) * 4
    return header + colour + bytes(mask_row * n)


def main():
    images = [dib(n) for n in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, image in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    out += b"".join(images)
    (Path(__file__).resolve().parent / "QUARNEL_IO_Utility.ico").write_bytes(out)


if __name__ == "__main__":
    main()

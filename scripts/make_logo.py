#!/usr/bin/env python3
"""Writes the settings dialog's logo: 63 x 63 pixels, 16 colours, 4 bits per
pixel, uncompressed, rows bottom-up (a plain Windows BMP file).

    scripts/make_logo.py [OUT.bmp]      (default: res/logo.bmp)

The picture is drawn from a few shapes, so it can be changed here and the
file written again; the output is the same bytes on every run.
"""
import math
import os
import struct
import sys

SIZE = 63

# The 16-entry colour table as (red, green, blue).
PALETTE = [
    (0x10, 0x14, 0x24),  # 0 background, deep night blue
    (0x1c, 0x2a, 0x4a),  # 1 background glow
    (0x16, 0x3c, 0x6e),  # 2 disc, outer ring
    (0x1e, 0x52, 0x8c),  # 3 disc
    (0x28, 0x68, 0xa8),  # 4 disc
    (0x34, 0x80, 0xc0),  # 5 disc
    (0x46, 0x98, 0xd4),  # 6 disc
    (0x5c, 0xb0, 0xe4),  # 7 disc, centre
    (0xe8, 0x78, 0x18),  # 8 wave, edge
    (0xf6, 0x9c, 0x24),  # 9 wave
    (0xff, 0xc8, 0x40),  # 10 wave, core
    (0xff, 0xf0, 0xb0),  # 11 wave highlight
    (0x0a, 0x20, 0x40),  # 12 disc rim shadow
    (0xa0, 0xd8, 0xf4),  # 13 disc rim light
    (0x60, 0x60, 0x70),  # 14 unused grey
    (0xff, 0xff, 0xff),  # 15 white
]


def pixel_at(x, y):
    """Colour index of pixel (x, y), y counted from the top."""
    cx = cy = (SIZE - 1) / 2.0
    dx, dy = x - cx, y - cy
    r = math.hypot(dx, dy)
    radius = 28.0

    # A sound wave that grows from the left and fades to the right, drawn
    # across the disc and a little beyond it.
    t = (x - 3) / (SIZE - 7)
    if 0.0 <= t <= 1.0:
        amplitude = 17.0 * math.sin(math.pi * t) ** 0.8
        wave_y = cy - amplitude * math.sin(2.0 * math.pi * 2.25 * t)
        slope = abs(math.cos(2.0 * math.pi * 2.25 * t)) * amplitude * 0.9
        distance = abs(y - wave_y) / math.sqrt(1.0 + (slope / 6.0) ** 2)
        if distance < 0.8:
            return 11
        if distance < 1.6:
            return 10
        if distance < 2.4:
            return 9
        if distance < 3.0 and r < radius + 2:
            return 8

    if r <= radius:
        if r > radius - 1.2:
            # Light on the upper left of the rim, shadow on the lower right.
            return 13 if dx + dy < -8 else 12
        # Shaded like a ball lit from the upper left.
        lx, ly = cx - 9.0, cy - 10.0
        shade = math.hypot(x - lx, y - ly) / (radius * 1.45)
        return 7 - min(5, int(shade * 6.0))
    if r < radius + 3.0:
        return 1
    return 0


def bmp_bytes():
    row_bytes = ((SIZE * 4 + 31) // 32) * 4
    pixels = bytearray()
    for y in range(SIZE - 1, -1, -1):  # bottom-up
        row = bytearray(row_bytes)
        for x in range(SIZE):
            index = pixel_at(x, y)
            if x % 2 == 0:
                row[x // 2] |= index << 4
            else:
                row[x // 2] |= index
        pixels += row
    colours = b"".join(bytes((b, g, r, 0)) for (r, g, b) in PALETTE)
    info = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE, 1, 4, 0, len(pixels),
                       2835, 2835, len(PALETTE), len(PALETTE))
    offset = 14 + len(info) + len(colours)
    header = b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset)
    return header + info + colours + bytes(pixels)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "res", "logo.bmp")
    with open(out, "wb") as f:
        f.write(bmp_bytes())


if __name__ == "__main__":
    main()

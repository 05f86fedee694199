#!/usr/bin/env python3
"""The committed res/logo.bmp is exactly what scripts/make_logo.py writes, and
it is the bitmap the dialog expects: 63 x 63, 4 bits per pixel, 16 colours,
uncompressed, bottom-up."""
import os
import struct
import subprocess
import sys
import tempfile

source = os.environ.get("OVF_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
committed = open(os.path.join(source, "res", "logo.bmp"), "rb").read()

with tempfile.TemporaryDirectory() as folder:
    fresh_path = os.path.join(folder, "logo.bmp")
    subprocess.run([sys.executable, os.path.join(source, "scripts", "make_logo.py"), fresh_path], check=True)
    fresh = open(fresh_path, "rb").read()

failures = []
if fresh != committed:
    failures.append("res/logo.bmp differs from what scripts/make_logo.py writes; run it again")

magic, file_size, _, _, pixel_offset = struct.unpack_from("<2sIHHI", committed, 0)
size, width, height, planes, bits, compression, image_size, _, _, used, _ = struct.unpack_from("<IiiHHIIiiII", committed, 14)
expected = {"magic": (magic, b"BM"), "file size": (file_size, len(committed)), "header size": (size, 40),
            "width": (width, 63), "height (positive: bottom-up)": (height, 63), "planes": (planes, 1),
            "bits per pixel": (bits, 4), "compression": (compression, 0),
            "pixel offset": (pixel_offset, 14 + 40 + 16 * 4), "pixel bytes": (len(committed) - pixel_offset, 2016)}
for name, (actual, wanted) in expected.items():
    if actual != wanted:
        failures.append(f"{name}: {actual!r}, expected {wanted!r}")
if used not in (0, 16):
    failures.append(f"colours used: {used}, expected 16")
# Every pixel's colour index fits the table, and the pad nibble of each row is 0.
for row in range(63):
    last = committed[pixel_offset + row * 32 + 31]
    if last & 0x0F:
        failures.append(f"row {row}: padding pixel is not 0")
        break

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)

"""Reading the 32-bit float WAV files flthost decode writes, for the
decoder's script tests."""
import struct

import numpy as np


def read_float_wav(path):
    """The frames of flthost's 32-bit float WAV (+/-1.0), one column per channel."""
    with open(path, "rb") as f:
        data = f.read()
    at, channels, samples = 12, None, None
    while at + 8 <= len(data):
        chunk, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if chunk == b"fmt ":
            channels = struct.unpack("<H", data[at + 10:at + 12])[0]
        elif chunk == b"data":
            samples = np.frombuffer(data[at + 8:at + 8 + size], dtype="<f4")
        at += 8 + size + (size & 1)
    return samples.reshape(-1, channels)

#!/usr/bin/env python3
"""Writes a deterministic, music-like WAV file: a few decaying plucked notes
over a soft chord and a little noise, so that an encoder has real work to do
(not silence, not a pure tone).

    make_sample.py OUT.wav [--seconds S] [--rate HZ] [--channels N]
                           [--format pcm8|pcm16|pcm24|float32] [--seed N]
"""
import argparse
import struct
import sys

import numpy as np

FORMATS = {  # name: (bits per sample, WAV format tag)
    "pcm8": (8, 1),
    "pcm16": (16, 1),
    "pcm24": (24, 1),
    "float32": (32, 3),
}


def music(seconds, rate, channels, seed):
    """Samples in [-1, 1), shape (frames, channels)."""
    rng = np.random.default_rng(seed)
    frames = int(round(seconds * rate))
    t = np.arange(frames) / rate
    out = np.zeros((frames, channels))
    # A slow chord under everything.
    for freq in (110.0, 164.81, 220.0, 277.18):
        for ch in range(channels):
            out[:, ch] += 0.05 * np.sin(2 * np.pi * freq * t + ch * 0.3)
    # Plucked notes from a pentatonic scale, four per second.
    scale = [261.63, 293.66, 329.63, 392.0, 440.0, 523.25, 587.33, 659.25]
    note_len = int(rate * 0.25)
    decay = np.exp(-np.arange(note_len * 3) / (rate * 0.18))
    for start in range(0, frames, note_len):
        freq = scale[rng.integers(len(scale))]
        length = min(len(decay), frames - start)
        tt = np.arange(length) / rate
        tone = (np.sin(2 * np.pi * freq * tt) + 0.4 * np.sin(4 * np.pi * freq * tt)
                + 0.2 * np.sin(6 * np.pi * freq * tt)) * decay[:length] * 0.25
        pan = rng.random()
        for ch in range(channels):
            gain = pan if ch % 2 == 0 else 1.0 - pan
            out[start:start + length, ch] += tone * (0.5 + gain)
    out += 0.003 * rng.standard_normal(out.shape)
    return np.clip(out, -1.0, 0.999)


def encode(samples, fmt):
    bits, _ = FORMATS[fmt]
    if fmt == "pcm8":
        return (np.round(samples * 127) + 128).astype(np.uint8).tobytes()
    if fmt == "pcm16":
        return np.round(samples * 32767).astype("<i2").tobytes()
    if fmt == "pcm24":
        v = np.round(samples * 8388607).astype("<i4").reshape(-1)
        b = v.view(np.uint8).reshape(-1, 4)[:, :3]
        return b.tobytes()
    return samples.astype("<f4").tobytes()


def write_wav(path, samples, rate, fmt):
    bits, tag = FORMATS[fmt]
    channels = samples.shape[1]
    data = encode(samples, fmt)
    block = channels * bits // 8
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, tag, channels, rate, rate * block, block, bits)
    header += b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(header)
        f.write(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--rate", type=int, default=44100)
    parser.add_argument("--channels", type=int, default=2)
    parser.add_argument("--format", choices=sorted(FORMATS), default="pcm16")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    # Long inputs are made in one-minute pieces to keep memory small.
    piece = 60.0
    done = 0.0
    samples = []
    while done < args.seconds:
        length = min(piece, args.seconds - done)
        samples.append(music(length, args.rate, args.channels, args.seed + int(done)))
        done += length
    write_wav(args.out, np.concatenate(samples), args.rate, args.format)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Chained files of two layouts made by the native oggenc, decoded through
flthost: each tone of the later link lands on the speakers it belongs to,
at the downmix's level.

oggenc takes its WAV input in WAV order (FL FR FC LFE BL BR for 5.1) and
writes the Vorbis order (FL FC FR BL BR LFE); flthost writes WAV order
again. A chained file is two Ogg files with different serials, one after
the other."""
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

from float_wav import read_float_wav

SOURCE = os.environ["OVF_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
import make_sample  # noqa: E402

RATE = 48000
AMPLITUDE = 0.25
FIRST_FRAMES = 4800
LATER_FRAMES = RATE

# WAV order of each layout, by speaker.
WAV_ORDER = {1: ["C"], 2: ["FL", "FR"], 6: ["FL", "FR", "FC", "LFE", "BL", "BR"]}
# A tone per speaker: whole cycles in the half second measured. oggenc keeps
# only the low band of the LFE channel.
TONE_HZ = {"C": 440, "FL": 300, "FC": 500, "FR": 700, "BL": 900, "BR": 1100, "LFE": 80}

# (name, first link's channels, later link's channels, speakers of the
# later link that sound, {(speaker of the later link, speaker delivered):
# level}); every other pair must be silent. Downmix to stereo: the Ogg Opus
# format's matrices (RFC 7845); to mono: the mean of the stereo sides.
CASES = [
    ("mono, then stereo with sound on the right only", 1, 2, ["FR"], {("FR", "C"): 0.5}),
    ("mono, then stereo with sound on the left only", 1, 2, ["FL"], {("FL", "C"): 0.5}),
    ("stereo, then mono", 2, 1, ["C"], {("C", "FL"): 1.0, ("C", "FR"): 1.0}),
    ("stereo, then 5.1", 2, 6, ["FL", "FR", "FC", "LFE", "BL", "BR"],
     {("FL", "FL"): 0.529067, ("FR", "FR"): 0.529067,
      ("FC", "FL"): 0.374107, ("FC", "FR"): 0.374107,
      ("LFE", "FL"): 0.374107, ("LFE", "FR"): 0.374107,
      ("BL", "FL"): 0.458186, ("BL", "FR"): 0.264534,
      ("BR", "FL"): 0.264534, ("BR", "FR"): 0.458186}),
    ("5.1, then stereo with sound on the right only", 6, 2, ["FR"], {("FR", "FR"): 1.0}),
    ("5.1, then stereo with sound on the left only", 6, 2, ["FL"], {("FL", "FL"): 1.0}),
]

failures = []


def run(*command):
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=120)


def encode(work, name, channels, frames, sounding, serial):
    """An Ogg file from oggenc with a tone on each sounding speaker."""
    t = np.arange(frames) / RATE
    samples = np.zeros((frames, channels))
    for slot, speaker in enumerate(WAV_ORDER[channels]):
        if speaker in sounding:
            samples[:, slot] = AMPLITUDE * np.sin(2 * np.pi * TONE_HZ[speaker] * t)
    wav = os.path.join(work, name + ".wav")
    ogg = os.path.join(work, name + ".ogg")
    make_sample.write_wav(wav, samples, RATE, "pcm16")
    run("oggenc", "-Q", "-q", "4", "--serial", str(serial), "-o", ogg, wav)
    with open(ogg, "rb") as f:
        return f.read()


def decode(work, ogg_bytes, name):
    ogg = os.path.join(work, name + ".ogg")
    wav = os.path.join(work, name + ".wav")
    with open(ogg, "wb") as f:
        f.write(ogg_bytes)
    run(os.path.join(SOURCE, "scripts", "flthost"), "decode", "-Q", ogg, wav)
    return read_float_wav(wav)


def tone_level(column, hz):
    """The amplitude of a sine of hz over a whole number of its cycles."""
    t = np.arange(len(column)) / RATE
    return 2 * abs(np.dot(column, np.exp(-2j * np.pi * hz * t))) / len(column)


def middle(frames, start):
    """Half a second in the middle of a link of LATER_FRAMES from start."""
    return frames[start + LATER_FRAMES // 4:start + LATER_FRAMES // 4 + RATE // 2]


def main():
    work = tempfile.mkdtemp(prefix="ovf-chain-layouts-")
    try:
        for name, first_channels, later_channels, sounding, levels in CASES:
            first = encode(work, "first", first_channels, FIRST_FRAMES,
                           WAV_ORDER[first_channels], 1)
            later = encode(work, "later", later_channels, LATER_FRAMES, sounding, 2)
            chained = decode(work, first + later, "chained")
            alone = decode(work, later, "alone")
            if chained.shape != (FIRST_FRAMES + LATER_FRAMES, first_channels):
                failures.append("%s: %s frames delivered" % (name, chained.shape))
                continue
            for speaker in sounding:
                hz = TONE_HZ[speaker]
                # The tone's level as the link alone decodes it.
                own = tone_level(middle(alone, 0)[:, WAV_ORDER[later_channels].index(speaker)], hz)
                for slot, delivered in enumerate(WAV_ORDER[first_channels]):
                    level = tone_level(middle(chained, FIRST_FRAMES)[:, slot], hz) / own
                    wanted = levels.get((speaker, delivered), 0.0)
                    if abs(level - wanted) > 0.02:
                        failures.append("%s: the %s tone on %s at %.4f, wanted %.4f"
                                        % (name, speaker, delivered, level, wanted))
    finally:
        shutil.rmtree(work)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

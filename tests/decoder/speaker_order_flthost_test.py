#!/usr/bin/env python3
"""Every speaker of every named layout, through each codec and flthost: a
tone on one speaker of the input WAV comes out on that speaker of the
decoded WAV, and on no other.

The encoders take WAV order (FL FR FC LFE BL BR ... by speaker bit); oggenc
and opusenc write the Vorbis order, flac keeps WAV order (FLAC's own), and
flthost writes WAV order again. Also: a link of 10 channels (no speaker
positions) in a chain whose first link has 8 keeps its first 8 channels in
their order."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import numpy as np

from float_wav import read_float_wav

SOURCE = os.environ["OVF_SOURCE_DIR"]
FLTHOST = os.path.join(SOURCE, "scripts", "flthost")

RATE = 48000
FRAMES = RATE
AMPLITUDE = 0.25

# WAV order of each layout, by speaker.
WAV_ORDER = {
    3: ["FL", "FR", "FC"],
    4: ["FL", "FR", "BL", "BR"],
    5: ["FL", "FR", "FC", "BL", "BR"],
    6: ["FL", "FR", "FC", "LFE", "BL", "BR"],
    7: ["FL", "FR", "FC", "LFE", "BC", "SL", "SR"],
    8: ["FL", "FR", "FC", "LFE", "BL", "BR", "SL", "SR"],
}
# A tone per speaker, whole cycles in a second; the encoders keep only the
# low band of the LFE channel.
TONE_HZ = {"FL": 300, "FR": 700, "FC": 500, "LFE": 80, "BL": 900, "BR": 1100, "BC": 1300,
           "SL": 1500, "SR": 1700}
# The level a tone keeps on its own speaker, and the most it may leave on
# another (lossy codecs leak a little).
OWN_LEVEL = 0.8
LEAK_LEVEL = 0.05

failures = []


def run(*command):
    result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=120)
    if result.returncode != 0:
        raise RuntimeError("%s: %s" % (command[0], result.stderr.decode(errors="replace")))


def write_wav(path, samples):
    """16-bit PCM, WAVE_FORMAT_PCM: the encoders take the default layout of
    the channel count."""
    pcm = np.round(samples * 32767).astype("<i2").tobytes()
    channels = samples.shape[1]
    fmt = struct.pack("<HHIIHH", 1, channels, RATE, RATE * channels * 2, channels * 2, 16)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(pcm)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(pcm)) + pcm)


def tones(frequencies, frames=FRAMES):
    """One column per channel, a sine of its frequency (0: silence)."""
    t = np.arange(frames) / RATE
    return np.stack([AMPLITUDE * np.sin(2 * np.pi * hz * t) if hz else np.zeros(frames)
                     for hz in frequencies], axis=1)


def tone_level(column, hz):
    """The amplitude of a sine of hz, relative to the input's, over the
    middle half second (whole cycles of every tone)."""
    part = column[len(column) // 4:len(column) // 4 + RATE // 2]
    t = np.arange(len(part)) / RATE
    return 2 * abs(np.dot(part, np.exp(-2j * np.pi * hz * t))) / len(part) / AMPLITUDE


def encode(work, codec, wav, name):
    out = os.path.join(work, name)
    if codec == "vorbis":
        run("oggenc", "-Q", "-q", "6", "-o", out, wav)
    elif codec == "opus":
        run("opusenc", "--quiet", "--bitrate", "256", wav, out)
    else:
        run("flac", "--silent", "--ogg", "-f", "--channel-map=none", "-o", out, wav)
    return out


def decode(work, ogg):
    wav = ogg + ".decoded.wav"
    run(FLTHOST, "decode", "-Q", ogg, wav)
    return read_float_wav(wav)


def check_speakers(label, decoded, order, frequencies):
    """Slot s of the decoded file carries frequencies[s] and no other."""
    if decoded.shape[1] != len(order):
        failures.append("%s: %d channels delivered" % (label, decoded.shape[1]))
        return
    for slot, speaker in enumerate(order):
        for source, hz in enumerate(frequencies):
            if not hz:
                continue
            level = tone_level(decoded[:, slot], hz)
            if source == slot and level < OWN_LEVEL:
                failures.append("%s: %s's own tone at %.3f" % (label, speaker, level))
            if source != slot and level > LEAK_LEVEL:
                failures.append("%s: the tone of slot %d on %s at %.3f" % (label, source, speaker, level))


def main():
    work = tempfile.mkdtemp(prefix="ovf-speaker-order-")
    try:
        for channels, order in WAV_ORDER.items():
            frequencies = [TONE_HZ[speaker] for speaker in order]
            wav = os.path.join(work, "in-%d.wav" % channels)
            write_wav(wav, tones(frequencies))
            for codec in ("flac", "vorbis", "opus"):
                ogg = encode(work, codec, wav, "%s-%d.ogg" % (codec, channels))
                check_speakers("%s %d ch" % (codec, channels), decode(work, ogg), order, frequencies)

        # Ten numbered channels after an 8-channel link: channel k of the
        # later link is WAV slot k, as it is when that link is decoded alone.
        first_wav = os.path.join(work, "first-8.wav")
        write_wav(first_wav, tones([TONE_HZ[s] for s in WAV_ORDER[8]], RATE // 10))
        numbered = [200 * (k + 1) + 100 for k in range(10)]
        later_wav = os.path.join(work, "later-10.wav")
        write_wav(later_wav, tones(numbered))
        first = encode(work, "vorbis", first_wav, "first-8.ogg")
        later = encode(work, "vorbis", later_wav, "later-10.ogg")
        alone = decode(work, later)
        check_speakers("10 ch alone", alone, ["channel %d" % k for k in range(10)], numbered)
        chain = os.path.join(work, "chain-8-10.ogg")
        with open(chain, "wb") as out:
            for part in (first, later):
                with open(part, "rb") as f:
                    out.write(f.read())
        decoded = decode(work, chain)[RATE // 10:]
        check_speakers("10 ch in an 8-channel chain", decoded, WAV_ORDER[8], numbered[:8])
    finally:
        shutil.rmtree(work)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

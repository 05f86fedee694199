#!/usr/bin/env python3
"""Our libvorbis patches keep the encoder's stream byte-identical for
ordinary input: the module's writer, natively, over the patched library and
over Debian's libvorbis as shipped writes the same file for every rate,
sample width, channel count and bitrate mode of the table, and for stereo
with a silent channel beside a sounding one and with silence in both.

    patches_keep_the_encoders_stream.py OURS AS_SHIPPED

Both programs are native_write_sample (fixed serial number, a tone of two
notes, OUT RATE BITS CHANNELS SETTINGS_WORD FRAMES [silences]).
"""
import concurrent.futures
import os
import subprocess
import sys
import tempfile

RATES = [8000, 22050, 44100, 48000, 96000]
WIDTHS = [8, 16, 24, 32]
SETTINGS = {  # name: settings word
    "default": 0,
    "quality -0.1": (100 << 2) | 1,
    "quality 1.0": (1200 << 2) | 1,
    "ABR 128 kbps": (128 << 4) | 2,
    "CBR 96 kbps": (96 << 2) | 3,
}


def cases():
    for rate in RATES:
        for index, bits in enumerate(WIDTHS):
            channels = 1 + (index + rate // 1000) % 2
            for name, word in SETTINGS.items():
                yield rate, bits, channels, name, word, ""
    # Silent blocks take other ways through quantization and coupling.
    for rate in (22050, 44100):
        for name, word in SETTINGS.items():
            yield rate, 16, 2, name, word, "silences"


def encode(program, folder, case):
    rate, bits, channels, name, word, signal = case
    out = os.path.join(folder, "%s-%d-%d-%d-%d%s.ogg" % (os.path.basename(program), rate, bits, channels, word,
                                                       signal))
    result = subprocess.run([program, out, str(rate), str(bits), str(channels), str(word), str(rate)] +
                            ([signal] if signal else []),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if result.returncode == 1:
        return None  # the library refuses this combination
    if result.returncode != 0:
        raise RuntimeError("%s failed on %s: %s" % (program, case, result.stderr.decode()[-2000:]))
    with open(out, "rb") as f:
        return f.read()


def main():
    ours, shipped = sys.argv[1], sys.argv[2]
    table = list(cases())
    with tempfile.TemporaryDirectory() as folder, \
            concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        mine = list(pool.map(lambda case: encode(ours, folder, case), table))
        theirs = list(pool.map(lambda case: encode(shipped, folder, case), table))
    compared = differing = 0
    for case, a, b in zip(table, mine, theirs):
        if (a is None) != (b is None):
            print("FAIL %s: refused by only one build" % (case,))
            differing += 1
        elif a is not None:
            compared += 1
            if a != b:
                print("FAIL %d Hz, %d-bit, %d channel(s), %s %s: the files differ" % (case[:4] + (case[5],)))
                differing += 1
    print("%d files compared, %d differ" % (compared, differing))
    if compared < len(table) // 2:
        print("FAIL: too few combinations were accepted")
        return 1
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())

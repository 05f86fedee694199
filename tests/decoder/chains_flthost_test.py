#!/usr/bin/env python3
"""Chained files of every kind through flthost decode, info and probe, from
the file and from a pipe: every link plays, the size is what the decode
delivers, and the probe answers as the open does.

Links come from the native encoders (oggenc, opusenc, flac --ogg, ffmpeg);
a chain is its links' files one after the other. Each case says which links
play: the file then decodes to those links decoded alone, one after the
other (links at the first link's rate, so no resampling comes in), and the
size that flthost info shows is that many bytes. A link of a codec the
module does not open (Speex), or one cut short, ends the stream where it
begins or where it is cut; the links before it play whole."""
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

from float_wav import read_float_wav

SOURCE = os.environ["OVF_SOURCE_DIR"]
FLTHOST = os.path.join(SOURCE, "scripts", "flthost")
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
import make_sample  # noqa: E402

RATE = 48000
failures = []
work = None


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)
    return condition


def run(args, stdin=None):
    """A program's exit code and output, through files: Wine's background
    services inherit pipes and keep them open."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        result = subprocess.run(args, stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                stdout=out, stderr=err, text=True, timeout=300)
        out.seek(0)
        err.seek(0)
        return result.returncode, out.read() + err.read()


def path(name):
    return os.path.join(work, name)


def make_wav(name, seconds, channels=2, seed=1):
    samples = make_sample.music(seconds, RATE, channels, seed)
    make_sample.write_wav(path(name), samples, RATE, "pcm16")
    return path(name)


def encode(tool, wav, name):
    out = path(name)
    commands = {
        "vorbis": ["oggenc", "-Q", "-q", "3", "-o", out, wav],
        "opus": ["opusenc", "--quiet", wav, out],
        "flac": ["flac", "--silent", "--ogg", "-f", "-o", out, wav],
        "speex": ["ffmpeg", "-v", "error", "-y", "-i", wav, "-ar", "16000", "-c:a", "libspeex", out],
    }
    code, text = run(commands[tool])
    assert code == 0, text
    return out


def decode(source, name, piped=False):
    """The frames flthost decode delivers, or None when it refuses."""
    wav = path(name + (".piped" if piped else "") + ".wav")
    if piped:
        with open(source, "rb") as f:
            code, text = run([FLTHOST, "decode", "-Q", "-", wav], stdin=f)
    else:
        code, text = run([FLTHOST, "decode", "-Q", source, wav])
    if code != 0:
        return None
    return read_float_wav(wav)


def info_size(source):
    code, text = run([FLTHOST, "info", source])
    for line in text.splitlines():
        if line.startswith("  decoded size: ") and line.split()[2].isdigit():
            return int(line.split()[2])
    return None


def concatenate(name, parts):
    out = path(name)
    with open(out, "wb") as target:
        for part in parts:
            with open(part, "rb") as f:
                target.write(f.read())
    return out


def cut(source, name, fraction):
    with open(source, "rb") as f:
        data = f.read()
    out = path(name)
    with open(out, "wb") as f:
        f.write(data[:int(len(data) * fraction)])
    return out


def main():
    global work
    work = tempfile.mkdtemp(prefix="ovf-chains-")
    try:
        one = make_wav("one.wav", 2.0, seed=1)
        two = make_wav("two.wav", 1.5, seed=2)
        short = make_wav("short.wav", 0.1, seed=3)
        vorbis, vorbis2 = encode("vorbis", one, "a.ogg"), encode("vorbis", two, "a2.ogg")
        opus, opus2 = encode("opus", one, "b.opus"), encode("opus", two, "b2.opus")
        flac, flac2 = encode("flac", one, "c.oga"), encode("flac", two, "c2.oga")
        speex = encode("speex", two, "s.spx")
        tiny = [encode(tool, short, "tiny.%s" % tool) for tool in ("vorbis", "opus")]
        # ffmpeg's Opus of no samples (a pre-skip, no audio page), and Theora
        # with FLAC in one link.
        empty_opus = path("empty.opus")
        code, text = run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo",
                          "-t", "0", "-c:a", "libopus", empty_opus])
        assert code == 0, text
        theora_flac = path("theora_flac.ogg")
        code, text = run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=5",
                          "-i", one, "-t", "2", "-map", "0:v", "-map", "1:a", "-c:v", "libtheora",
                          "-c:a", "flac", "-f", "ogg", theora_flac])
        assert code == 0, text

        alone = {}
        for part in (vorbis, vorbis2, opus, opus2, flac, flac2, empty_opus) + tuple(tiny):
            alone[part] = decode(part, os.path.basename(part) + ".alone")
            assert alone[part] is not None, part
        alone[theora_flac] = alone[flac]
        cut_opus = cut(opus, "cut.opus", 0.8)
        alone[cut_opus] = decode(cut_opus, "cut.alone")

        # (name, parts, the parts that play)
        cases = [
            ("a file twice (one serial number)", [vorbis, vorbis], [vorbis, vorbis]),
            ("Vorbis, Opus, Vorbis", [vorbis, opus, vorbis], [vorbis, opus, vorbis]),
            ("Opus twice (one serial number)", [opus, opus], [opus, opus]),
            ("two FLAC links", [flac, flac2], [flac, flac2]),
            ("FLAC, Vorbis, FLAC", [flac, vorbis2, flac], [flac, vorbis2, flac]),
            ("200 links alternating Vorbis and Opus", tiny * 100, tiny * 100),
            ("Vorbis, then Speex", [vorbis, speex], [vorbis]),
            ("Vorbis, Opus, Speex, Vorbis", [vorbis, opus2, speex, vorbis], [vorbis, opus2]),
            ("Vorbis, then a cut Opus link", [vorbis, cut_opus], [vorbis, cut_opus]),
            ("Theora with FLAC", [theora_flac], [theora_flac]),
            ("Opus of no samples", [empty_opus], [empty_opus]),
            ("Vorbis, Opus of no samples, Vorbis", [vorbis, empty_opus, vorbis2], [vorbis, vorbis2]),
        ]
        for index, (name, parts, playing) in enumerate(cases):
            chain = concatenate("chain-%d.ogg" % index, parts)
            expected = np.concatenate([alone[part] for part in playing])
            got = decode(chain, "chain-%d" % index)
            if not check(got is not None, "%s: refused" % name):
                continue
            if check(got.shape == expected.shape, "%s: %s frames, %s expected" % (name, got.shape, expected.shape)):
                check(np.array_equal(got, expected), "%s: the links decoded alone, one after the other" % name)
            if "cut" not in name:
                size = info_size(chain)
                check(size == expected.size * 4, "%s: info says %s bytes, the decode delivers %d" %
                      (name, size, expected.size * 4))
            code, text = run([FLTHOST, "probe", chain])
            check(code == 0, "%s: the probe refuses what the open takes: %s" % (name, text.strip()))
            piped = decode(chain, "chain-%d" % index, piped=True)
            check(piped is not None and np.array_equal(piped, got),
                  "%s: from a pipe: %s" % (name, None if piped is None else piped.shape))
            print("  %s: %d frames" % (name, got.shape[0]))

        # Past the 32-bit size: three copies of a 6-minute link of 8 channels
        # at 96 kHz (3,317,760,000 bytes). flthost info gives the length of
        # every link from its last granule position, as the module delivers
        # it (each copy plays).
        link_frames = 96000 * 360
        long_link = path("long.ogg")
        code, text = run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "sine=frequency=440:sample_rate=96000:duration=360", "-ac", "8",
                          "-c:a", "libvorbis", "-q:a", "0", long_link])
        assert code == 0, text
        chain = concatenate("long-chain.ogg", [long_link] * 3)
        code, text = run([FLTHOST, "info", chain])
        wanted = "decoded size: %d bytes" % (3 * link_frames * 8 * 4)
        check(wanted in text, "a chain past 32 bits: %r, wanted %r" % (text, wanted))
    finally:
        shutil.rmtree(work)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

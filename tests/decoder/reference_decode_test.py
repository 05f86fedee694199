#!/usr/bin/env python3
"""flthost decode against an independent decoding.

Ogg files are made at run time by the native oggenc and ffmpeg (and by the
module's own writer through flthost encode) from scripts/make_sample.py
input. Each is decoded by flthost through the module and by a small native
program built here against the system's libvorbisfile; the floats must agree
sample for sample within float rounding. Also checked: the WAV layouts
(float, 16/24-bit PCM, extensible with the speaker mask), request sizes,
chained files (each link decoded alone and, at another rate than the
first link's, resampled by the same resampler built natively), several
inputs in one call, and refused files.

    reference_decode_test.py DEPS_SOURCES   (where setup.sh unpacked speexdsp)
"""
import glob
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import numpy as np

BUILD = os.environ["OVF_BUILD_DIR"]
SOURCE = os.environ["OVF_SOURCE_DIR"]
WORK = os.path.join(BUILD, "decoder-reference")
FLTHOST = os.path.join(SOURCE, "scripts", "flthost")
MAKE_SAMPLE = os.path.join(SOURCE, "scripts", "make_sample.py")
REFERENCE_SOURCE = os.path.join(SOURCE, "tests", "decoder", "reference_decode.c")
REFERENCE = os.path.join(WORK, "reference_decode")

SPEEXDSP = sorted(glob.glob(os.path.join(sys.argv[1], "speexdsp-*")))[-1]

# Float rounding: the module's libraries are built with other flags than the
# system's, so the last bits of a sample may differ (on the +/-1.0 scale).
TOLERANCE = 1e-6
# A resampled link: those differences pass through the resampler's filter
# and its own arithmetic (32-bit against 64-bit code); they must stay
# within the converter's own error, about 4e-6 (-107 dB) RMS on a sweep.
RESAMPLED_TOLERANCE = 4e-6

# WAV slot order of each Vorbis channel order, and the speaker mask.
WAV_SLOT_SOURCES = {
    1: [0], 2: [0, 1], 3: [0, 2, 1], 4: [0, 1, 2, 3], 5: [0, 2, 1, 3, 4],
    6: [0, 2, 1, 5, 3, 4], 7: [0, 2, 1, 6, 5, 3, 4], 8: [0, 2, 1, 7, 5, 6, 3, 4],
}
SPEAKER_MASKS = {3: 0x7, 4: 0x33, 5: 0x37, 6: 0x3F, 7: 0x70F, 8: 0x63F}

failures = []
largest_difference = [0.0, ""]


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)
    return condition


def run(args, **kwargs):
    """Runs a program with its output in files, not pipes: Wine's background
    services inherit a pipe and keep it open after the program ends."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        result = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=out, stderr=err, text=True, **kwargs)
        out.seek(0)
        err.seek(0)
        result.stdout, result.stderr = out.read(), err.read()
    return result


def flthost(*args):
    return run([FLTHOST, *args], env=dict(os.environ, OVF_BUILD_DIR=BUILD))


def path(name):
    return os.path.join(WORK, name)


def make_wav(name, seconds, rate, channels, seed=1, fmt="pcm16"):
    out = path(name)
    result = run([sys.executable, MAKE_SAMPLE, out, "--seconds", str(seconds), "--rate", str(rate),
                  "--channels", str(channels), "--seed", str(seed), "--format", fmt])
    assert result.returncode == 0, result.stderr
    return out


def oggenc(wav, name, *options):
    out = path(name)
    result = run(["oggenc", "-Q", *options, "-o", out, wav])
    assert result.returncode == 0, result.stderr
    return out


def ffmpeg(wav, name):
    out = path(name)
    result = run(["ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "libvorbis", "-q:a", "4", out])
    assert result.returncode == 0, result.stderr
    return out


def concatenate(name, parts):
    out = path(name)
    with open(out, "wb") as target:
        for part in parts:
            with open(part, "rb") as source:
                target.write(source.read())
    return out


def reference(ogg, stream=False, rate=None):
    """(rate, channels, float32 frames x channels) of the native decoding,
    resampled to rate if given (a file of one link)."""
    raw = ogg + (".stream" if stream else "") + (f".{rate}" if rate else "") + ".f32"
    result = run([REFERENCE, ogg, raw] + (["--stream"] if stream else []) +
                 (["--rate", str(rate)] if rate else []))
    assert result.returncode == 0, result.stderr
    rate, channels, frames = (int(v) for v in result.stdout.split())
    samples = np.fromfile(raw, dtype="<f4").reshape(frames, channels)
    return rate, channels, samples


def read_wav(wav):
    """Parses the chunks; returns a dict with the format and the samples in
    the file's own slot order (floats as stored, PCM as integers)."""
    with open(wav, "rb") as f:
        data = f.read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", wav
    info = {"riff_size": struct.unpack("<I", data[4:8])[0], "file_size": len(data), "chunks": []}
    at = 12
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        info["chunks"].append(tag)
        if tag == b"fmt ":
            (info["tag"], info["channels"], info["rate"], info["byte_rate"], info["block_align"],
             info["bits"]) = struct.unpack("<HHIIHH", body[:16])
            if info["tag"] == 0xFFFE:
                info["valid_bits"], info["mask"] = struct.unpack("<HI", body[18:24])
                info["subformat"] = struct.unpack("<H", body[24:26])[0]
                info["guid_tail"] = body[26:40].hex()
        elif tag == b"fact":
            info["fact_frames"] = struct.unpack("<I", body)[0]
        elif tag == b"data":
            info["data"] = body
        at += 8 + size + (size & 1)
    kind = info.get("subformat", info["tag"])
    if kind == 3:
        samples = np.frombuffer(info["data"], dtype="<f4")
    elif info["bits"] == 16:
        samples = np.frombuffer(info["data"], dtype="<i2").astype(np.int64)
    else:
        raw = np.frombuffer(info["data"], dtype=np.uint8).reshape(-1, 3).astype(np.int64)
        samples = raw[:, 0] | (raw[:, 1] << 8) | (raw[:, 2] << 16)
        samples = np.where(samples >= 1 << 23, samples - (1 << 24), samples)
    info["samples"] = samples.reshape(-1, info["channels"])
    return info


def vorbis_order(info):
    """The WAV's samples back in Vorbis channel order."""
    channels = info["channels"]
    sources = WAV_SLOT_SOURCES.get(channels, list(range(channels)))
    samples = np.empty_like(info["samples"])
    for slot, source in enumerate(sources):
        samples[:, source] = info["samples"][:, slot]
    return samples


def decode(ogg, wav, *options):
    result = flthost("decode", *options, ogg, wav)
    check(result.returncode == 0, f"flthost decode {os.path.basename(ogg)}: {result.stderr.strip()}")
    return result


def compare_with_reference(label, ogg, wav, stream=False):
    rate, channels, expected = reference(ogg, stream)
    info = read_wav(wav)
    if not check(info["rate"] == rate and info["channels"] == channels,
                 f"{label}: {info['rate']} Hz {info['channels']} ch, reference {rate} Hz {channels} ch"):
        return
    got = vorbis_order(info)
    if not check(got.shape == expected.shape, f"{label}: {got.shape[0]} frames, reference {expected.shape[0]}"):
        return
    difference = float(np.max(np.abs(got.astype(np.float64) - expected))) if got.size else 0.0
    if difference > largest_difference[0]:
        largest_difference[:] = [difference, label]
    check(difference <= TOLERANCE, f"{label}: largest difference {difference:.3g} on the +/-1.0 scale")
    print(f"  {label}: {expected.shape[0]} frames x {channels} ch at {rate} Hz, "
          f"largest difference {difference:.3g}")


# A later link's channels mixed onto the first link's, by delivered channel
# then link channel (Vorbis order), for the pairs of the chains below: 5.1
# onto stereo by the Ogg Opus format's downmix (RFC 7845: the centre and the
# LFE at -3 dB, each rear at sqrt(3)/2 on its side and 1/2 on the other, the
# whole scaled so that each side's coefficients sum to 2); stereo and mono
# onto the front left and right.
_DOWNMIX_51 = 2 / (1 + 2 ** -0.5 + 3 ** 0.5 / 2 + 0.5 + 2 ** -0.5)
MIXES = {
    (6, 2): np.array([[1, 2 ** -0.5, 0, 3 ** 0.5 / 2, 0.5, 2 ** -0.5],
                      [0, 2 ** -0.5, 1, 0.5, 3 ** 0.5 / 2, 2 ** -0.5]]) * _DOWNMIX_51,
    (2, 6): np.array([[1, 0], [0, 0], [0, 1], [0, 0], [0, 0], [0, 0]]),
    (1, 6): np.array([[1], [0], [1], [0], [0], [0]]),
    (1, 2): np.array([[1], [1]]),
}


def chain_reference(parts):
    """(rate, channels, frames) that a chain of the part files must decode
    to: each link decoded alone, resampled to the first link's rate where its
    own differs, its channels mixed onto the first link's by MIXES; and the
    largest difference that float rounding may make in each frame."""
    rate, channels, _ = reference(parts[0])
    links, tolerances = [], []
    for part in parts:
        own_rate, own_channels, _ = reference(part)
        _, _, samples = reference(part, rate=rate if own_rate != rate else None)
        if own_channels == channels:
            link = samples
        else:
            link = samples.astype(np.float64) @ MIXES[(own_channels, channels)].T
        links.append(link)
        tolerances.append(np.full(samples.shape[0], TOLERANCE if own_rate == rate else RESAMPLED_TOLERANCE))
    return rate, channels, np.concatenate(links), np.concatenate(tolerances)


def compare_chain(label, parts, wav):
    rate, channels, expected, tolerance = chain_reference(parts)
    info = read_wav(wav)
    if not check(info["rate"] == rate and info["channels"] == channels,
                 f"{label}: {info['rate']} Hz {info['channels']} ch, reference {rate} Hz {channels} ch"):
        return None
    got = vorbis_order(info)
    if not check(got.shape == expected.shape, f"{label}: {got.shape[0]} frames, reference {expected.shape[0]}"):
        return None
    difference = np.max(np.abs(got.astype(np.float64) - expected), axis=1)
    worst = float(np.max(difference / tolerance))
    check(worst <= 1.0, f"{label}: a difference of {worst:.3g} times the tolerance")
    print(f"  {label}: {expected.shape[0]} frames x {channels} ch at {rate} Hz, "
          f"largest difference {float(np.max(difference)):.3g}")
    return got


def tone_wav(name, seconds, rate, frequency):
    """A stereo 16-bit WAV of a sine tone at half scale."""
    out = path(name)
    t = np.arange(int(round(seconds * rate))) / rate
    tone = np.round(0.5 * 32767 * np.sin(2 * np.pi * frequency * t)).astype("<i2")
    data = np.repeat(tone, 2).tobytes()
    with open(out, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
                struct.pack("<IHHIIHH", 16, 1, 2, rate, rate * 4, 4, 16) + b"data" +
                struct.pack("<I", len(data)) + data)
    return out


def loudest_frequency(samples, rate):
    """The frequency of the largest peak of the spectrum, to 1/8 Hz (the
    spectrum's bins, sharpened by fitting a parabola to the peak)."""
    windowed = samples * np.hanning(len(samples))
    spectrum = np.abs(np.fft.rfft(windowed, 8 * rate))
    peak = int(np.argmax(spectrum))
    a, b, c = np.log(spectrum[peak - 1:peak + 2])
    return (peak + 0.5 * (a - c) / (a - 2 * b + c)) * rate / (8 * rate)


def check_wav_layout(label, wav, channels, bits):
    info = read_wav(wav)
    extensible = channels > 2
    is_float = bits == 32
    block = channels * bits // 8
    check(info["block_align"] == block and info["bits"] == bits and
          info["byte_rate"] == info["rate"] * block, f"{label}: block {info['block_align']}, bits {info['bits']}")
    check(info["riff_size"] + 8 == info["file_size"], f"{label}: RIFF size {info['riff_size']} for {info['file_size']} bytes")
    if extensible:
        check(info["tag"] == 0xFFFE, f"{label}: format tag {info['tag']:#x}, expected extensible")
        check(info.get("subformat") == (3 if is_float else 1) and
              info.get("guid_tail") == "000000001000800000aa00389b71", f"{label}: sub-format")
        check(info.get("valid_bits") == bits, f"{label}: valid bits {info.get('valid_bits')}")
        check(info.get("mask") == SPEAKER_MASKS.get(channels, 0),
              f"{label}: speaker mask {info.get('mask', 0):#x}, expected {SPEAKER_MASKS.get(channels, 0):#x}")
    else:
        check(info["tag"] == (3 if is_float else 1), f"{label}: format tag {info['tag']}")
    if is_float or extensible:
        check(info.get("fact_frames") == len(info["samples"]), f"{label}: fact chunk")


def host_to_pcm(host_floats, bits):
    """The reader's +/-32768.0 floats as bits-wide PCM: rounded to nearest,
    halves away from zero, clipped."""
    scaled = host_floats.astype(np.float64) * (1 << (bits - 16))
    rounded = np.where(scaled < 0, np.ceil(scaled - 0.5), np.floor(scaled + 0.5))
    top = (1 << (bits - 1))
    return np.clip(rounded, -top, top - 1).astype(np.int64)


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    # speexdsp's resampler as the cross-build configures it: floating point
    # with the SSE inner loops.
    speex_include = path("speex-include")
    os.makedirs(speex_include)
    with open(os.path.join(speex_include, "speexdsp_config_types.h"), "w") as f:
        f.write("#include <stdint.h>\ntypedef int16_t spx_int16_t;\ntypedef uint16_t spx_uint16_t;\n"
                "typedef int32_t spx_int32_t;\ntypedef uint32_t spx_uint32_t;\n")
    built = run(["cc", "-O2", "-o", REFERENCE, "-I", speex_include, "-I", os.path.join(SPEEXDSP, "include"),
                 "-I", os.path.join(SPEEXDSP, "libspeexdsp"), "-DFLOATING_POINT", "-DUSE_SSE", "-DUSE_SSE2",
                 "-DVAR_ARRAYS", "-DEXPORT=", REFERENCE_SOURCE, os.path.join(SPEEXDSP, "libspeexdsp", "resample.c"),
                 "-lvorbisfile", "-lvorbis", "-logg", "-lm"])
    assert built.returncode == 0, built.stderr

    print("native encoders against the native decoding:")
    encoded = []
    for rate, channels in [(8000, 1), (11025, 2), (22050, 1), (44100, 2), (48000, 6), (96000, 2)]:
        wav = make_wav(f"in-{rate}-{channels}.wav", 3, rate, channels, seed=rate + channels)
        encoded.append((f"oggenc {rate} Hz {channels} ch", oggenc(wav, f"oggenc-{rate}-{channels}.ogg")))
    for rate, channels in [(16000, 1), (44100, 2), (48000, 6), (96000, 1)]:
        wav = make_wav(f"in-{rate}-{channels}.wav", 3, rate, channels, seed=rate + channels)
        encoded.append((f"ffmpeg {rate} Hz {channels} ch", ffmpeg(wav, f"ffmpeg-{rate}-{channels}.ogg")))
    # One flthost call for all of them (several inputs, parallel jobs), one
    # with the single-file form.
    outputs = path("decoded")
    result = flthost("decode", "-j", "4", "-o", outputs, *[ogg for _, ogg in encoded])
    check(result.returncode == 0, f"flthost decode -o: {result.stderr.strip()}")
    check(len(result.stdout.splitlines()) == len(encoded), "one report line per decoded file")
    for label, ogg in encoded:
        wav = os.path.join(outputs, os.path.basename(ogg)[:-4] + ".wav")
        compare_with_reference(label, ogg, wav)
        check_wav_layout(label, wav, read_wav(wav)["channels"], 32)
    single = path("single.wav")
    decode(encoded[3][1], single)
    with open(single, "rb") as a, open(os.path.join(outputs, "oggenc-44100-2.wav"), "rb") as b:
        check(a.read() == b.read(), "the single-file form writes the same WAV as -o DIR")

    print("every channel count with a Vorbis order, and one without:")
    for channels in [3, 4, 5, 7, 8, 10]:
        wav = make_wav(f"layout-{channels}.wav", 1, 16000, channels, seed=channels)
        ogg = oggenc(wav, f"layout-{channels}.ogg")
        out = path(f"layout-{channels}.wav.out.wav")
        decode(ogg, out)
        compare_with_reference(f"{channels} channels", ogg, out)
        check_wav_layout(f"{channels} channels", out, channels, 32)

    print("files from the module's writer:")
    for label, rate, channels, options in [("writer default", 44100, 2, []),
                                           ("writer quality 0, mono", 8000, 1, ["--quality", "0"])]:
        wav = make_wav(f"writer-{rate}-{channels}.wav", 3, rate, channels, seed=7)
        ogg = path(f"writer-{rate}-{channels}.ogg")
        result = flthost("encode", *options, wav, ogg)
        if check(result.returncode == 0 and os.path.exists(ogg), f"flthost encode: {result.stderr.strip()}"):
            out = path(f"writer-{rate}-{channels}.out.wav")
            decode(ogg, out)
            compare_with_reference(label, ogg, out)

    print("chained files:")
    stereo = oggenc(make_wav("chain-a.wav", 3, 44100, 2, seed=11), "chain-a.ogg")
    stereo2 = oggenc(make_wav("chain-b.wav", 2, 44100, 2, seed=12), "chain-b.ogg")
    slower = oggenc(make_wav("chain-c.wav", 2, 22050, 2, seed=13), "chain-c.ogg")
    wide = oggenc(make_wav("chain-d.wav", 2, 44100, 6, seed=14), "chain-d.ogg")
    mono = oggenc(make_wav("chain-e.wav", 2, 32000, 1, seed=15), "chain-e.ogg")
    for label, parts in [("same channels", [stereo, stereo2]),
                         ("another rate", [stereo, slower]),
                         ("more channels later", [stereo, wide]),
                         ("fewer channels later", [wide, stereo, mono])]:
        chain = concatenate(f"chain {label}.ogg".replace(" ", "-"), parts)
        out = chain[:-4] + ".out.wav"
        decode(chain, out)
        compare_chain(f"chain, {label}", parts, out)
    # A first link whose audio fits on one page (the system's library loses
    # it when it opens such a chain seekable; alone it decodes in full), and
    # a mono link at another rate after it.
    short = oggenc(make_wav("chain-short.wav", 0.05, 44100, 2, seed=16), "chain-short.ogg")
    chain = concatenate("chain-short-first.ogg", [short, mono])
    out = chain[:-4] + ".out.wav"
    decode(chain, out)
    compare_chain("chain, a first link of one page", [short, mono], out)

    print("a chain of 44.1, 22.05 and 48 kHz links:")
    links = [(44100, 3), (22050, 2), (48000, 2)]
    tones = [oggenc(tone_wav(f"tone-{rate}.wav", seconds, rate, 1000.0), f"tone-{rate}.ogg")
             for rate, seconds in links]
    chain = concatenate("chain-three-rates.ogg", tones)
    out = chain[:-4] + ".out.wav"
    decode(chain, out)
    got = compare_chain("chain, three rates", tones, out)
    if got is not None:
        check(got.shape[0] == 7 * 44100, f"three rates: {got.shape[0]} frames, 7 s at 44,100 Hz expected")
        # Each link's middle second: still a 1 kHz tone on both sides.
        for start, (rate, seconds) in zip((0, 3, 5), links):
            middle = got[(start + seconds // 2) * 44100:][:44100]
            for side in (0, 1):
                heard = loudest_frequency(middle[:, side].astype(np.float64), 44100)
                check(abs(heard - 1000.0) < 1.0, f"the {rate} Hz link's tone is heard at {heard:.2f} Hz")
            print(f"  {rate} Hz link: the tone is heard at {heard:.2f} Hz")
    result = flthost("info", chain)
    size = [line for line in result.stdout.splitlines() if "decoded size" in line]
    delivered = 7 * 44100 * 2 * 4
    reported = int(size[0].split()[2]) if size else -1
    check(delivered - 1 <= reported <= delivered,
          f"three rates: decoded size {reported}, {delivered} bytes delivered")
    print(f"  decoded size {reported}, delivered {delivered} bytes")

    print("16- and 24-bit output (rounding and clipping):")
    loud = make_wav("loud.wav", 2, 44100, 2, seed=3, fmt="float32")
    with open(loud, "r+b") as f:  # a full-scale square wave: decoding overshoots
        f.seek(44)
        frames = np.arange(2 * 44100)
        square = np.where((frames // 50) % 2 == 0, 1.0, -1.0).astype("<f4")
        f.write(np.repeat(square, 2).tobytes())
    loud_ogg = oggenc(loud, "loud.ogg")
    as_float = path("loud-32.wav")
    decode(loud_ogg, as_float)
    host = read_wav(as_float)["samples"].astype(np.float64) * 32768.0
    check(np.max(np.abs(host)) > 32768.0, "the square wave overshoots full scale (nothing to clip otherwise)")
    for bits in (16, 24):
        out = path(f"loud-{bits}.wav")
        decode(loud_ogg, out, "--bits", str(bits))
        check_wav_layout(f"{bits}-bit", out, 2, bits)
        got = read_wav(out)["samples"]
        check(np.array_equal(got, host_to_pcm(host, bits)), f"{bits}-bit samples are the rounded, clipped floats")
    wide_ogg = encoded[4][1]
    out = path("wide-24.wav")
    decode(wide_ogg, out, "--bits", "24")
    check_wav_layout("6 channels 24-bit", out, 6, 24)
    mono_24 = path("mono-24.wav")  # odd data size: a pad byte follows
    decode(encoded[0][1], mono_24, "--bits", "24")
    check_wav_layout("mono 24-bit", mono_24, 1, 24)

    print("request sizes:")
    for ogg in (encoded[3][1], wide_ogg):
        baseline = path("sizes-default.wav")
        decode(ogg, baseline)
        with open(baseline, "rb") as f:
            expected = f.read()
        for size in ("1", "3", "6", "4095", "8192", "1048576"):
            out = path(f"sizes-{size}.wav")
            decode(ogg, out, "--read-size", size)
            with open(out, "rb") as f:
                check(f.read() == expected, f"{os.path.basename(ogg)}: --read-size {size} changes the output")

    print("refused files:")
    garbage = path("garbage.ogg")
    with open(garbage, "wb") as f:
        f.write(b"OggS" + bytes(range(256)) * 40)
    empty = path("empty.ogg")
    open(empty, "wb").close()
    for bad in (garbage, empty, path("missing.ogg")):
        out = path("refused.wav")
        result = flthost("decode", bad, out)
        lines = result.stderr.strip().splitlines()
        check(result.returncode == 1, f"{os.path.basename(bad)}: exit {result.returncode}, expected 1")
        check(len(lines) == 1 and os.path.basename(bad) in lines[0], f"{os.path.basename(bad)}: error {lines}")
        check(not os.path.exists(out), f"{os.path.basename(bad)}: no WAV for a refused file")
    mixed = path("mixed")
    result = flthost("decode", "-j", "2", "-o", mixed, encoded[0][1], garbage, encoded[1][1])
    check(result.returncode == 1, "one refused file among several: exit 1")
    check(result.stderr.strip().splitlines()[1:] == ["flthost decode: 1 of 3 failed"],
          f"one error line, then the summary: {result.stderr.strip()}")
    check(sorted(os.listdir(mixed)) == ["oggenc-11025-2.wav", "oggenc-8000-1.wav"],
          f"the good files are still decoded: {sorted(os.listdir(mixed))}")
    usage = flthost("decode", "--bits", "12", encoded[0][1], path("x.wav"))
    check(usage.returncode == 2, "--bits 12 is a usage error")

    print(f"largest difference from the native decoding: {largest_difference[0]:.3g} ({largest_difference[1]})")
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

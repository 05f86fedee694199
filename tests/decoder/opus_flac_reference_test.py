#!/usr/bin/env python3
"""Ogg Opus and FLAC in Ogg through flthost decode and info, against native
decodings.

Files are made at run time by native encoders (ffmpeg's libopus, opus-tools'
opusenc, flac --ogg, ffmpeg's FLAC) from scripts/make_sample.py input, decoded
by flthost through the module and by a small native program built here
(opus_flac_reference.c) twice: over Debian's installed opusfile, libopus and
libFLAC, and over opusfile and libopus compiled here from the Debian sources
that setup.sh fetched, configured as the cross-build configures them (float
approximations, the same flags). Frame counts must be equal; FLAC samples
exactly equal; Opus samples within float rounding of the second build, and
within the approximations' own error of the first (OPUS_TOLERANCE). Also
checked: the decoded size and the description that flthost info shows,
chains of Opus links, and damaged and truncated files, which must never
crash or hang.

    opus_flac_reference_test.py DEPS_SOURCES
"""
import glob
import os
import struct
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import reference_decode_test as common  # noqa: E402

common.WORK = os.path.join(common.BUILD, "opus-flac-reference")
REFERENCE = os.path.join(common.WORK, "opus_flac_reference")
REFERENCE_SOURCE = os.path.join(HERE, "opus_flac_reference.c")

# The module's libopus is built with -ffast-math, which it allows only with
# its float approximations (of exp2 and log2 in the band energies): against
# Debian's exact build that makes up to 5.4e-5 on the +/-1.0 scale (-85 dB)
# over these files.
OPUS_TOLERANCE = 1e-4
# Against the same approximations compiled natively: float rounding.
ROUNDING = 1e-6
# FLAC is integer audio: no difference at all.

DEPS_SOURCES = sys.argv[1]
# The native libopus, kept between runs (it takes a minute to build).
NATIVE_OPUS = os.path.join(common.BUILD, "opus-native-reference")
SAME_BUILD = os.path.join(common.BUILD, "opus-flac-reference", "opus_flac_same_build")
# The flags of scripts/setup.sh's cross-build, for this machine.
CODEC_FLAGS = "-O3 -ffast-math -fno-math-errno -fwrapv -msse2 -mfpmath=sse"

# The longest a damaged file may take to decode through flthost.
DAMAGED_SECONDS = 60

check = common.check
path = common.path
failures = common.failures


def native_opus():
    """libopus.a from the Debian source, configured as the cross-build."""
    source = sorted(glob.glob(os.path.join(DEPS_SOURCES, "opus-1.*/")))[-1]
    library = os.path.join(NATIVE_OPUS, ".libs", "libopus.a")
    if not os.path.exists(library):
        os.makedirs(NATIVE_OPUS, exist_ok=True)
        configured = common.run([os.path.join(source, "configure"), "-q", "--disable-shared",
                                 "--enable-float-approx", "--disable-doc", "--disable-extra-programs",
                                 "CFLAGS=" + CODEC_FLAGS], cwd=NATIVE_OPUS)
        assert configured.returncode == 0, configured.stderr
        made = common.run(["make", "-s", "-j8"], cwd=NATIVE_OPUS)
        assert made.returncode == 0, made.stderr
    return source, library


def build_references():
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "opusfile", "flac"],
                           capture_output=True, text=True, check=True).stdout.split()
    built = common.run(["cc", "-O2", "-o", REFERENCE, REFERENCE_SOURCE] + flags)
    assert built.returncode == 0, built.stderr
    opus_source, library = native_opus()
    opusfile = sorted(glob.glob(os.path.join(DEPS_SOURCES, "opusfile-0.*/")))[-1]
    built = common.run(["cc", "-O2", "-o", SAME_BUILD, "-I", os.path.join(opusfile, "include"),
                        "-I", os.path.join(opus_source, "include"), REFERENCE_SOURCE] +
                       [os.path.join(opusfile, "src", name) for name in
                        ("info.c", "internal.c", "opusfile.c", "stream.c")] +
                       [library, "-lFLAC", "-logg", "-lm"])
    assert built.returncode == 0, built.stderr


def reference(ogg, program=None):
    raw = ogg + ".f32"
    result = common.run([program or REFERENCE, ogg, raw])
    assert result.returncode == 0, result.stderr
    rate, channels, frames = (int(v) for v in result.stdout.split())
    return rate, channels, np.fromfile(raw, dtype="<f4").reshape(frames, channels)


def encode(tool, wav, name, *options):
    out = path(name)
    commands = {
        "opusenc": ["opusenc", "--quiet", *options, wav, out],
        "ffmpeg-opus": ["ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "libopus", *options, out],
        "flac": ["flac", "--silent", "--ogg", "-f", *options, "-o", out, wav],
        "ffmpeg-flac": ["ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "flac", *options, out],
    }
    result = common.run(commands[tool])
    assert result.returncode == 0, (tool, result.stderr)
    return out


def compare(label, ogg, tolerance):
    """Decodes through flthost, compares with the reference; the frames."""
    wav = path(os.path.basename(ogg) + ".wav")
    common.decode(ogg, wav)
    rate, channels, expected = reference(ogg)
    info = common.read_wav(wav)
    if not check(info["rate"] == rate and info["channels"] == channels,
                 f"{label}: {info['rate']} Hz {info['channels']} ch, reference {rate} Hz {channels} ch"):
        return None
    got = common.vorbis_order(info)
    if not check(got.shape == expected.shape,
                 f"{label}: {got.shape[0]} frames, reference {expected.shape[0]}"):
        return None
    difference = float(np.max(np.abs(got.astype(np.float64) - expected))) if got.size else 0.0
    check(difference <= tolerance, f"{label}: largest difference {difference:.3g}")
    same = 0.0
    if ogg.endswith(".opus"):
        _, _, built_alike = reference(ogg, SAME_BUILD)
        same = float(np.max(np.abs(got.astype(np.float64) - built_alike))) if got.size else 0.0
        check(same <= ROUNDING, f"{label}: largest difference {same:.3g} to libopus built alike")
    print(f"  {label}: {expected.shape[0]} frames x {channels} ch at {rate} Hz, "
          f"largest difference {difference:.3g} (to libopus built alike: {same:.3g})")
    check_info(label, ogg, rate, channels, expected.shape[0])
    return expected


def opus_vendor(ogg):
    with open(ogg, "rb") as f:
        data = f.read()
    at = data.index(b"OpusTags") + 8
    length = struct.unpack_from("<I", data, at)[0]
    return data[at + 4:at + 4 + length].decode("latin-1")


def flac_vendor(ogg):
    with open(ogg, "rb") as f:
        data = f.read()
    # The comment block follows the first page: block header (type 4), then
    # the vendor's length and text.
    first_page_end = 27 + data[26] + sum(data[27:27 + data[26]])
    at = data.index(b"OggS", first_page_end)
    at += 27 + data[at + 26]
    assert data[at] & 0x7F == 4, "no comment block after the header"
    length = struct.unpack_from("<I", data, at + 4)[0]
    return data[at + 8:at + 8 + length].decode("latin-1")


def check_info(label, ogg, rate, channels, frames):
    """flthost info: the exact decoded size, and the three description
    lines: the format, the file's average bitrate in kbps (halves up), the
    vendor string."""
    result = common.flthost("info", ogg)
    lines = result.stdout.replace("\r\n", "\n").split("\n")
    size = frames * channels * 4
    check(f"  decoded size: {size} bytes" in "\n".join(lines) and
          any(line.startswith(f"  decoded size: {size} bytes") for line in lines),
          f"{label}: info size, expected {size}: {result.stdout!r}")
    opus = ogg.endswith(".opus")
    bits = os.path.getsize(ogg) * 8
    kbps = (2 * bits * rate + 1000 * frames) // (2000 * frames)
    vendor = opus_vendor(ogg) if opus else flac_vendor(ogg)
    expected = ["Ogg Opus" if opus else "FLAC in Ogg", f"Average bitrate: {kbps} kbps", vendor]
    at = lines.index("  description:") if "  description:" in lines else -1
    shown = [line[4:] for line in lines[at + 1:at + 4]] if at >= 0 else []
    check(shown == expected, f"{label}: description {shown!r}, expected {expected!r}")


def decode_survives(label, ogg):
    """A damaged file: flthost decode ends in time, with the audio up to the
    damage (exit 0) or a refusal (exit 1), never a crash."""
    wav = path(os.path.basename(ogg) + ".wav")
    try:
        result = subprocess.run([common.FLTHOST, "decode", ogg, wav], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=dict(os.environ, OVF_BUILD_DIR=common.BUILD),
                                timeout=DAMAGED_SECONDS)
    except subprocess.TimeoutExpired:
        check(False, f"{label}: still decoding after {DAMAGED_SECONDS} s")
        return
    check(result.returncode in (0, 1), f"{label}: exit {result.returncode}")


def pages_of(data):
    """(offset, length) of every page."""
    pages, at = [], 0
    while at + 27 <= len(data) and data[at:at + 4] == b"OggS":
        length = 27 + data[at + 26] + sum(data[at + 27:at + 27 + data[at + 26]])
        pages.append((at, length))
        at += length
    return pages


def write(name, data):
    out = path(name)
    with open(out, "wb") as f:
        f.write(data)
    return out


def damaged_variants(ogg):
    """Cut at header, mid-file and mid-page; audio bytes overwritten (the
    page checksums still say they are damaged, and a second copy whose
    checksums are made right, so the decoder itself meets the bytes)."""
    with open(ogg, "rb") as f:
        data = f.read()
    pages = pages_of(data)
    base = os.path.basename(ogg)
    variants = [
        (f"{base} cut in its first page", data[:pages[0][1] // 2]),
        (f"{base} cut after its headers", data[:pages[2][0] if len(pages) > 2 else pages[-1][0]]),
        (f"{base} cut mid-page", data[:pages[len(pages) // 2][0] + pages[len(pages) // 2][1] // 2]),
    ]
    noisy = bytearray(data)
    for at, length in pages[2:]:
        for i in range(at + 27 + noisy[at + 26], at + length, 7):
            noisy[i] = (noisy[i] * 31 + 17) & 0xFF
    variants.append((f"{base} with noise in its audio", bytes(noisy)))
    resealed = bytearray(noisy)
    for at, length in pages:
        page = bytearray(resealed[at:at + length])
        page[22:26] = b"\0\0\0\0"
        struct.pack_into("<I", resealed, at + 22, ogg_crc(bytes(page)))
    variants.append((f"{base} with noise behind right checksums", bytes(resealed)))
    return variants


CRC_TABLE = []
for _i in range(256):
    _r = _i << 24
    for _ in range(8):
        _r = ((_r << 1) ^ 0x04C11DB7) if _r & 0x80000000 else (_r << 1)
    CRC_TABLE.append(_r & 0xFFFFFFFF)


def ogg_crc(page):
    crc = 0
    for byte in page:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ CRC_TABLE[((crc >> 24) & 0xFF) ^ byte]
    return crc


def main():
    import shutil
    shutil.rmtree(common.WORK, ignore_errors=True)
    os.makedirs(common.WORK)
    build_references()

    print("Ogg Opus from libopus (ffmpeg) and opusenc, every layout at every input rate:")
    made = []
    for i, rate in enumerate((8000, 16000, 44100, 48000)):
        for j, channels in enumerate((1, 2, 6, 8)):
            wav = common.make_wav(f"in-{rate}-{channels}.wav", 1.5, rate, channels,
                                  seed=rate + channels)
            tool = ("opusenc", "ffmpeg-opus")[(i + j) % 2]
            ogg = encode(tool, wav, f"{tool}-{rate}-{channels}.opus")
            made.append(ogg)
            compare(f"{tool} {rate} Hz {channels} ch", ogg, OPUS_TOLERANCE)
    # The other encoder for two of them, and a header with an output gain.
    compare("ffmpeg-opus 16000 Hz 2 ch", encode("ffmpeg-opus", path("in-16000-2.wav"),
                                                  "ffmpeg-2.opus"), OPUS_TOLERANCE)
    compare("opusenc 44100 Hz 6 ch", encode("opusenc", path("in-44100-6.wav"), "opusenc-6.opus"),
            OPUS_TOLERANCE)
    encode("opusenc", path("in-44100-2.wav"), "opusenc-2.opus")
    # Family 255 (channels without named positions): opusfile refuses it
    # (OP_EIMPL), and so do the probe and the open.
    wav = common.make_wav("in-48000-3.wav", 1.5, 48000, 3, seed=255)
    unnamed = encode("ffmpeg-opus", wav, "family255.opus", "-mapping_family", "255")
    result = common.flthost("probe", unnamed)
    check(result.returncode == 1 and "refused (Ogg Opus of channel mapping family 255)" in result.stdout,
          f"family 255 is refused by the probe: {result.stdout!r}")
    result = common.flthost("decode", unnamed, path("family255.wav"))
    check(result.returncode == 1, f"family 255 is refused by the open: {result.returncode}")
    gained = bytearray(open(path("opusenc-2.opus"), "rb").read())
    head = gained.index(b"OpusHead")
    struct.pack_into("<h", gained, head + 16, -1536)  # -6 dB, Q7.8
    page = bytearray(gained[:pages_of(bytes(gained))[0][1]])
    page[22:26] = b"\0\0\0\0"
    struct.pack_into("<I", gained, 22, ogg_crc(bytes(page)))
    compare("output gain -6 dB", write("gain.opus", bytes(gained)), OPUS_TOLERANCE)

    print("FLAC in Ogg, exact:")
    for rate, channels, fmt, bits in ((44100, 2, "pcm16", 16), (48000, 1, "pcm24", 24),
                                      (96000, 2, "pcm24", 24), (8000, 2, "pcm16", 16)):
        wav = common.make_wav(f"flac-in-{rate}-{channels}-{bits}.wav", 1.5, rate, channels,
                              seed=bits + channels, fmt=fmt)
        compare(f"flac --ogg {bits}-bit {rate} Hz {channels} ch",
                encode("flac", wav, f"flac-{rate}-{channels}-{bits}.oga"), 0.0)
    compare("ffmpeg FLAC 16-bit (no length in the header)",
            encode("ffmpeg-flac", path("flac-in-44100-2-16.wav"), "ffmpeg-flac.oga"), 0.0)
    compare("ffmpeg FLAC 24-bit", encode("ffmpeg-flac", path("flac-in-48000-1-24.wav"),
                                         "ffmpeg-flac-24.oga", "-sample_fmt", "s32"), 0.0)

    print("chains of Opus links:")
    first, second = path("opusenc-2.opus"), path("ffmpeg-2.opus")
    chain = common.concatenate("chain-same.opus", [first, second])
    wav = path("chain-same.wav")
    common.decode(chain, wav)
    got = common.vorbis_order(common.read_wav(wav)).astype(np.float64)
    expected = np.concatenate([reference(first)[2], reference(second)[2]])
    check(got.shape == expected.shape, f"two stereo links: {got.shape} against {expected.shape}")
    if got.shape == expected.shape:
        check(np.max(np.abs(got - expected)) <= OPUS_TOLERANCE, "two stereo links: samples")
    mono = glob.glob(path("*-16000-1.opus"))[0]
    chain = common.concatenate("chain-mono.opus", [first, mono])
    wav = path("chain-mono.wav")
    common.decode(chain, wav)
    got = common.vorbis_order(common.read_wav(wav)).astype(np.float64)
    head, tail = reference(first)[2], reference(mono)[2]
    check(got.shape[0] == head.shape[0] + tail.shape[0],
          f"stereo then mono link: {got.shape[0]} frames, {head.shape[0] + tail.shape[0]} expected")
    if got.shape[0] == head.shape[0] + tail.shape[0]:
        later = got[head.shape[0]:]
        check(np.max(np.abs(later[:, 0] - tail[:, 0])) <= OPUS_TOLERANCE and
              np.array_equal(later[:, 0], later[:, 1]),
              "a mono link in a stereo chain is heard on both sides")

    print("chains of links of different codecs:")
    vorbis = common.oggenc(path("in-44100-2.wav"), "vorbis-44100-2.ogg")
    opus, flac = path("opusenc-2.opus"), path("flac-44100-2-16.oga")
    alone = {}
    for part in (vorbis, opus, flac):
        common.decode(part, part + ".alone.wav")
        alone[part] = common.read_wav(part + ".alone.wav")
    for parts in ((vorbis, opus), (opus, flac), (flac, vorbis, opus)):
        label = " then ".join(os.path.splitext(part)[1][1:] for part in parts)
        chain = common.concatenate("mixed-%d.ogg" % len(label), parts)
        wav = path("mixed-%d.wav" % len(label))
        common.decode(chain, wav)
        got = common.read_wav(wav)
        first = alone[parts[0]]
        rate = first["rate"]
        expected_frames = sum(
            frames * rate // link_rate + (2 * (frames * rate % link_rate) >= link_rate)
            for frames, link_rate in ((alone[p]["samples"].shape[0], alone[p]["rate"]) for p in parts))
        check(got["rate"] == rate and got["samples"].shape[0] == expected_frames,
              f"{label}: {got['rate']} Hz, {got['samples'].shape[0]} frames; "
              f"expected {rate} Hz, {expected_frames}")
        head = first["samples"].shape[0]
        check(np.array_equal(got["samples"][:head], first["samples"]),
              f"{label}: the first link is decoded as it is alone")
        info = common.flthost("info", chain).stdout
        check(f"  decoded size: {expected_frames * 2 * 4} bytes" in info, f"{label}: size in {info!r}")
        result = common.flthost("probe", chain)
        check(result.returncode == 0, f"{label}: the probe understands it: {result.stdout!r}")
        print(f"  {label}: {expected_frames} frames at {rate} Hz")

    print("damaged and truncated files:")
    for ogg in (path("opusenc-2.opus"), path("opusenc-6.opus"), path("flac-44100-2-16.oga"),
                path("ffmpeg-flac.oga")):
        for label, data in damaged_variants(ogg):
            decode_survives(label, write(label.replace(" ", "_") + os.path.splitext(ogg)[1], data))

    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

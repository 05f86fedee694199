#!/usr/bin/env python3
"""Builds the files that the probe and file-information tests read.

    make_fixtures.py OUTDIR

Real Ogg Vorbis files come from the native oggenc and ffmpeg; variants
(patched bitrates, long vendor texts, damaged headers) are rewritten from
them here, page by page with correct page checksums, so that each one is
well-formed Ogg apart from the single fault it shows.

Beside each file that the module should describe, NAME.description holds
the exact text expected from the module, worked out here from the file's
own headers; NAME.size holds the expected decoded size in bytes.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import make_sample  # noqa: E402

# ---------------------------------------------------------------- Ogg pages

CRC_TABLE = []
for i in range(256):
    r = i << 24
    for _ in range(8):
        r = ((r << 1) ^ 0x04C11DB7) if r & 0x80000000 else (r << 1)
    CRC_TABLE.append(r & 0xFFFFFFFF)


def ogg_crc(data):
    crc = 0
    for byte in data:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ CRC_TABLE[((crc >> 24) & 0xFF) ^ byte]
    return crc


class Page:
    def __init__(self, flags, granule, serial, sequence, lacing, body):
        self.flags, self.granule, self.serial = flags, granule, serial
        self.sequence, self.lacing, self.body = sequence, list(lacing), body

    def encode(self, crc=None):
        header = b"OggS" + struct.pack("<BBqIII", 0, self.flags, self.granule, self.serial,
                                       self.sequence, 0)
        header += bytes([len(self.lacing)]) + bytes(self.lacing)
        page = bytearray(header + self.body)
        struct.pack_into("<I", page, 22, ogg_crc(page) if crc is None else crc)
        return bytes(page)


def parse_pages(data):
    pages, at = [], 0
    while at < len(data):
        assert data[at:at + 4] == b"OggS", "not a page at %d" % at
        _, flags, granule, serial, sequence, _ = struct.unpack_from("<BBqIII", data, at + 4)
        count = data[at + 26]
        lacing = data[at + 27:at + 27 + count]
        start = at + 27 + count
        body = data[start:start + sum(lacing)]
        pages.append(Page(flags, granule, serial, sequence, lacing, body))
        at = start + len(body)
    return pages


def header_packets(pages):
    """The three Vorbis header packets and the index of the first page after
    them (headers always end a page)."""
    packets, current = [], b""
    for index, page in enumerate(pages):
        at = 0
        for value in page.lacing:
            current += page.body[at:at + value]
            at += value
            if value < 255:
                packets.append(current)
                current = b""
        if len(packets) >= 3:
            assert len(packets) == 3 and current == b"", "headers share a page with audio"
            return packets, index + 1
    raise ValueError("fewer than three header packets")


def paginate(packets, serial, first_sequence, first_flags):
    """Header packets laid onto pages: the first packet alone on the first
    page, the others together on the following page or pages."""
    pages = []

    def lay(group, flags):
        lacing, body, ended = [], b"", False
        for packet in group:
            values = [255] * (len(packet) // 255) + [len(packet) % 255]
            offset = 0
            for value in values:
                if len(lacing) == 255:
                    granule = 0 if ended else -1  # -1: no packet ends here
                    pages.append(Page(flags, granule, serial, first_sequence + len(pages),
                                      lacing, body))
                    flags = 1 if offset > 0 else 0  # continued packet
                    lacing, body, ended = [], b"", False
                lacing.append(value)
                body += packet[offset:offset + value]
                offset += value
            ended = True
        pages.append(Page(flags, 0, serial, first_sequence + len(pages), lacing, body))

    lay(packets[:1], first_flags)
    lay(packets[1:], 0)
    return pages


def rewrite_headers(data, change):
    """The file with its header packets replaced by change(packets); audio
    pages are kept and renumbered."""
    pages = parse_pages(data)
    packets, audio_start = header_packets(pages)
    new_packets = change(list(packets))
    serial = pages[0].serial
    out = paginate(new_packets, serial, 0, pages[0].flags)
    for page in pages[audio_start:]:
        page.sequence = len(out)
        out.append(page)
    return b"".join(page.encode() for page in out)


def vendor_of(data):
    """The vendor text of the first link's comment header."""
    comment = header_packets(parse_pages(data))[0][1]
    assert comment[:7] == b"\x03vorbis"
    length = struct.unpack_from("<I", comment, 7)[0]
    return comment[11:11 + length]


def nominal_bitrate_of(data):
    ident = header_packets(parse_pages(data))[0][0]
    return struct.unpack_from("<i", ident, 20)[0]


def with_nominal_bitrate(value):
    def change(packets):
        ident = bytearray(packets[0])
        struct.pack_into("<i", ident, 20, value)
        packets[0] = bytes(ident)
        return packets
    return change


def with_vendor(vendor):
    def change(packets):
        comment = packets[1]
        old = struct.unpack_from("<I", comment, 7)[0]
        rest = comment[11 + old:]
        packets[1] = b"\x03vorbis" + struct.pack("<I", len(vendor)) + vendor + rest
        return packets
    return change


# ------------------------------------------------------ expected answers

DESCRIPTION_BYTES = 1024  # the terminating zero included


def description(nominal, vendor):
    """What the module is to show: the nominal bitrate rounded half up with
    the quotient truncated toward zero, printed as an unsigned 32-bit
    number; the vendor text cut so that the whole fits with its zero."""
    total = nominal + 500
    kbps = abs(total) // 1000 * (1 if total >= 0 else -1)
    text = b"Ogg Vorbis\nAverage bitrate: %d kbps\n" % (kbps % 2**32) + vendor
    return text[:DESCRIPTION_BYTES - 1]


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def describe(out, name, data):
    write(os.path.join(out, name + ".description"), description(nominal_bitrate_of(data),
                                                                vendor_of(data)))


# ------------------------------------------------------ bytes in front


def filler(length, seed):
    """Deterministic bytes of every value that never spell "OggS" (an "S"
    after "Ogg" is changed)."""
    state, out = seed * 2654435761 + 1, bytearray()
    for _ in range(length):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        out.append((state >> 16) & 0xFF)
    at = out.find(b"OggS")
    while at >= 0:
        out[at + 3] = 0x54
        at = out.find(b"OggS")
    return bytes(out)


def syncsafe(value):
    return bytes([(value >> 21) & 0x7F, (value >> 14) & 0x7F, (value >> 7) & 0x7F, value & 0x7F])


def id3v2_tag(body, footer=False, version=4, stated=None):
    """An ID3v2 tag of one PRIV frame whose body is `body` bytes long (frame
    included); the header states `stated` bytes if given. With the footer
    flag the tag ends with the 10-byte footer."""
    frame = b"PRIV" + syncsafe(body - 10) + b"\0\0" + b"ovf\0" + filler(body - 14, seed=body)
    flags = 0x10 if footer else 0
    size = syncsafe(body if stated is None else stated)
    tag = b"ID3" + bytes([version, 0, flags]) + size + frame
    if footer:
        tag += b"3DI" + bytes([version, 0, flags]) + size
    return tag


def mpeg_frames(count):
    """MPEG-1 Layer III frames (128 kbps, 44.1 kHz, stereo): frame headers
    with deterministic bodies, as an MP3 file holds."""
    frame_bytes = 417
    return b"".join(b"\xff\xfb\x90\x64" + filler(frame_bytes - 4, seed=100 + i)
                    for i in range(count))


def riff_wave(payload):
    """A RIFF WAVE file (format tag 0x674f, Ogg Vorbis) whose data chunk holds
    payload."""
    fmt = struct.pack("<HHIIHH", 0x674F, 2, 44100, 16000, 1, 0)
    chunks = b"fmt " + struct.pack("<I", len(fmt)) + fmt
    chunks += b"data" + struct.pack("<I", len(payload)) + payload
    if len(payload) % 2:
        chunks += b"\0"
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


# ---------------------------------------------------------------- encoders

def run(*command):
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_wav(path, frames, rate, channels, seed=1):
    samples = make_sample.music(frames / rate, rate, channels, seed)
    assert samples.shape[0] == frames
    make_sample.write_wav(path, samples, rate, "pcm16")


def oggenc(work, name, frames, rate, channels, serial, quality="0", seed=1):
    wav = os.path.join(work, name + ".wav")
    ogg = os.path.join(work, name + ".ogg")
    make_wav(wav, frames, rate, channels, seed)
    run("oggenc", "-Q", "-q", quality, "--serial", str(serial), "-o", ogg, wav)
    with open(ogg, "rb") as f:
        return f.read()


def ffmpeg(work, name, *codec):
    path = os.path.join(work, name)
    run("ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi",
        "-i", "sine=frequency=440:sample_rate=44100:duration=0.5", "-ac", "2", *codec, path)
    with open(path, "rb") as f:
        return f.read()


def opusenc(work, name, vorbis):
    """An opusenc file from the WAV that made the Vorbis file `vorbis`."""
    wav = os.path.join(work, "short.wav")
    path = os.path.join(work, name + ".opus")
    run("opusenc", "--quiet", "--serial", "303", wav, path)
    with open(path, "rb") as f:
        return f.read()


def flac_ogg(work, name, bits):
    wav = os.path.join(work, name + ".wav")
    samples = make_sample.music(0.5, 48000, 2, 3)
    make_sample.write_wav(wav, samples, 48000, "pcm%d" % bits)
    path = os.path.join(work, name + ".oga")
    run("flac", "--silent", "--ogg", "-f", "-o", path, wav)
    with open(path, "rb") as f:
        return f.read()


def rewrite_first_packet(data, change):
    """The file with the packet of its first page changed, checksum right."""
    pages = parse_pages(data)
    pages[0].body = change(pages[0].body)
    assert len(pages[0].lacing) == 1 and len(pages[0].body) < 255
    pages[0].lacing = [len(pages[0].body)]
    return b"".join(page.encode() for page in pages)


def first_packets(data, count):
    packets, current = [], b""
    for page in parse_pages(data):
        at = 0
        for value in page.lacing:
            current += page.body[at:at + value]
            at += value
            if value < 255:
                packets.append(current)
                current = b""
                if len(packets) == count:
                    return packets
    raise ValueError("too few packets")


def opus_or_flac_answers(data):
    """(format, rate, channels, frames, vendor) as the module is to give
    them: Opus at 48 kHz, its frames the last granule position less the
    pre-skip; FLAC at its own rate, its frames from the header, else the last
    granule position."""
    head, tags = first_packets(data, 2)
    last_granule = parse_pages(data)[-1].granule
    if head[:8] == b"OpusHead":
        length = struct.unpack_from("<I", tags, 8)[0]
        pre_skip = struct.unpack_from("<H", head, 10)[0]
        return "Ogg Opus", 48000, head[9], last_granule - pre_skip, tags[12:12 + length]
    assert head[:5] == b"\x7fFLAC"
    fields = int.from_bytes(head[27:35], "big")
    rate, channels, frames = fields >> 44, ((fields >> 41) & 7) + 1, fields & ((1 << 36) - 1)
    length = struct.unpack_from("<I", tags, 4)[0]
    return "FLAC in Ogg", rate, channels, frames or last_granule, tags[8:8 + length]


def keep_described(out, name, data):
    """An Opus or FLAC file with its exact size and its description: the
    average bitrate is the file's size over its duration, halves up."""
    kind, rate, channels, frames, vendor = opus_or_flac_answers(data)
    write(os.path.join(out, name), data)
    write(os.path.join(out, name + ".size"), b"%d" % (frames * channels * 4))
    kbps = (2 * len(data) * 8 * rate + 1000 * frames) // (2000 * frames)
    text = kind.encode() + b"\nAverage bitrate: %d kbps\n" % kbps + vendor
    write(os.path.join(out, name + ".description"), text[:DESCRIPTION_BYTES - 1])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="ovf-probe-fixtures-")
    try:
        build(out, work)
    finally:
        shutil.rmtree(work)
    return 0


def build(out, work):
    def keep(name, data, size=None):
        write(os.path.join(out, name), data)
        if size is not None:
            write(os.path.join(out, name + ".size"), b"%d" % int(size))

    # Exact lengths: Vorbis keeps the frame count through the last granule.
    exact = {}
    for frames, size in ((441000, 3528000), (441002, 3528015)):
        name = "frames%d.ogg" % frames
        exact[frames] = oggenc(work, "frames%d" % frames, frames, 44100, 2, 101, quality="-1")
        keep(name, exact[frames], size)
        describe(out, name, exact[frames])

    short = oggenc(work, "short", 11025, 44100, 2, 102)
    keep("short.ogg", short, 11025 * 8)
    describe(out, "short.ogg", short)

    # A last granule position claiming 300,000,000 frames: a decoded size
    # beyond 32 bits, which reports the largest value it can. (The first
    # audio page sets the start, so the file needs more than one.)
    pages = parse_pages(exact[441000])
    assert len(pages) > 3
    pages[-1].granule = 300000000
    keep("huge_granule.ogg", b"".join(page.encode() for page in pages), 0x7FFFFFFF)
    describe(out, "huge_granule.ogg", exact[441000])

    # Two links: 1 s stereo at 44,100 Hz, then 1 s stereo at 22,050 Hz. The
    # size is the duration of both links (2 s) at the rate and channel count
    # of the first link, in which every link is delivered; the description
    # is of the link being decoded.
    first = oggenc(work, "link1", 44100, 44100, 2, 201)
    second = oggenc(work, "link2", 22050, 22050, 2, 202, seed=2)
    describe(out, "chained.ogg", first)
    describe(out, "chained.ogg.link2", second)
    keep("chained.ogg", first + second, 44100 * 2.0 * 2 * 4)

    # Other encoders write their own vendor texts.
    for name, codec in (("ffmpeg_libvorbis.ogg", ("-c:a", "libvorbis")),
                        ("ffmpeg_vorbis.ogg", ("-c:a", "vorbis", "-strict", "-2"))):
        data = ffmpeg(work, name, *codec)
        keep(name, data)
        describe(out, name, data)

    # Ogg Opus and FLAC in Ogg, from ffmpeg and from opusenc and flac --ogg.
    for name, data in (("opus.opus", ffmpeg(work, "opus.opus", "-c:a", "libopus")),
                       ("opusenc.opus", opusenc(work, "opusenc", short)),
                       ("flac.oga", ffmpeg(work, "flac.oga", "-c:a", "flac")),
                       ("flac24.oga", flac_ogg(work, "flac24", 24))):
        keep_described(out, name, data)
    # Ogg codecs the module does not open.
    keep("speex.spx", ffmpeg(work, "speex.spx", "-c:a", "libspeex", "-ar", "16000", "-ac", "1"))
    # Damaged Opus and FLAC headers, each on otherwise valid pages.
    opus = ffmpeg(work, "opus.opus", "-c:a", "libopus")
    keep("damaged_opus_head.ogg", rewrite_first_packet(opus, lambda p: p[:8] + b"\x20" + p[9:]))
    keep("damaged_opus_channels.ogg", rewrite_first_packet(opus, lambda p: p[:9] + b"\x00" + p[10:]))
    flac = ffmpeg(work, "flac.oga", "-c:a", "flac")
    keep("damaged_flac_streaminfo.ogg",
         rewrite_first_packet(flac, lambda p: p[:17] + b"\x00\x00\x00\x00" + p[21:]))
    keep("damaged_flac_truncated.ogg", flac[:len(parse_pages(flac)[0].encode()) // 2])

    # Nominal bitrates across the rounding and the 32-bit range.
    for value in (-2147483648, -1500, -1499, -1, 0, 499, 500, 127499, 127500,
                  2147483147, 2147483148, 2147483647):
        name = "nominal_%d.ogg" % value
        data = rewrite_headers(short, with_nominal_bitrate(value))
        assert nominal_bitrate_of(data) == value
        keep(name, data)
        describe(out, name, data)

    # Vendor texts longer than the description can hold, and the lengths at
    # which it just fits and just does not.
    prefix = len(description(nominal_bitrate_of(short), b""))
    fits = DESCRIPTION_BYTES - 1 - prefix
    for name, length in (("vendor_fits.ogg", fits), ("vendor_one_over.ogg", fits + 1),
                         ("vendor_long.ogg", 6000)):
        vendor = bytes(b"0123456789abcdef"[i % 16] for i in range(length))
        data = rewrite_headers(short, with_vendor(vendor))
        assert vendor_of(data) == vendor
        keep(name, data)
        describe(out, name, data)

    # Not Ogg, or too short to tell.
    wav = os.path.join(work, "short.wav")
    with open(wav, "rb") as f:
        keep("not_ogg.wav", f.read())
    keep("empty.bin", b"")
    keep("three_bytes.bin", b"Ogg")
    keep("capture_only.bin", b"OggS")
    keep("capture_then_junk.bin", b"OggS" + bytes((i * 37 + 11) % 256 for i in range(4000)))

    # Bytes in front of the first page. The reader's open takes the first
    # page that begins within the first MiB (offsets 0 to 1048575),
    # whatever lies before it and whatever the codec; the probe must answer
    # as the open does. NAME.front says how many bytes stand before the
    # pages of NAME.plain's fixture (short.ogg when there is none).
    def front(name, prefix, data=short, plain=None):
        keep(name, prefix + data)
        write(os.path.join(out, name + ".front"), b"%d" % len(prefix))
        if plain is None:
            describe(out, name, short)
        else:
            write(os.path.join(out, name + ".plain"), plain.encode())

    for length in (1, 4096, 65534, 65535, 65536, 65537, 100000, 1048575, 1048576, 1048577):
        front("junk_%d.ogg" % length, filler(length, seed=length))
    # Opus and FLAC likewise: opusfile alone wants the first page to end
    # within 64 KiB, libFLAC looks anywhere.
    opus_plain = ffmpeg(work, "opus.opus", "-c:a", "libopus")
    flac_plain = ffmpeg(work, "flac.oga", "-c:a", "flac")
    for length in (65530, 70000, 1048575, 1048576):
        front("opus_front_%d.opus" % length, filler(length, seed=length), opus_plain, "opus.opus")
        front("flac_front_%d.oga" % length, filler(length, seed=length), flac_plain, "flac.oga")
    front("flac_id3v2_70000.oga", id3v2_tag(70000), flac_plain, "flac.oga")
    front("id3v2_front.ogg", id3v2_tag(3000))
    front("id3v2_footer_front.ogg", id3v2_tag(3000, footer=True))
    # A tag whose header claims far more than it holds: the library still
    # finds the page right behind it.
    front("id3v2_size_overstated.ogg", id3v2_tag(20, stated=1000000))
    # A tag that ends beyond libvorbisfile's own search (64 KiB): the
    # reader reads past it.
    front("id3v2_past_search.ogg", id3v2_tag(70000))
    # "OggS" that starts no page, then the page: the open reads past it.
    false_capture = b"OggS" + filler(60, seed=7)
    front("false_capture_front.ogg", filler(100, seed=5) + false_capture + filler(4000, seed=6))
    front("false_capture_page_past_search.ogg",
          filler(100, seed=5) + false_capture + filler(70000, seed=6))
    # A WAV file whose data holds an Ogg Vorbis stream near its start: the
    # open takes it, so the probe does too.
    keep("riff_carrying_ogg.wav", riff_wave(short))

    # Other formats, which stay refused.
    keep("random.bin", filler(100000, seed=3))
    keep("mp3_like.mp3", id3v2_tag(500, version=3) + mpeg_frames(40))
    keep("native.flac", ffmpeg(work, "native.flac", "-c:a", "flac"))

    # Damaged headers, each on otherwise valid pages.
    pages = parse_pages(short)
    bad_crc = bytearray(short)
    bad_crc[22] ^= 0xFF
    keep("damaged_first_crc.ogg", bytes(bad_crc))

    def rename_codec(packets):
        packets[0] = packets[0][:1] + b"vorbiz" + packets[0][7:]
        return packets
    keep("damaged_magic.ogg", rewrite_headers(short, rename_codec))

    def cut_setup(packets):
        packets[2] = packets[2][:24]
        return packets
    keep("damaged_setup.ogg", rewrite_headers(short, cut_setup))

    def swap_comment_type(packets):
        packets[1] = b"\x07" + packets[1][1:]
        return packets
    keep("damaged_comment_type.ogg", rewrite_headers(short, swap_comment_type))

    header_bytes = len(pages[0].encode()) + 200
    keep("damaged_truncated.ogg", short[:header_bytes])


if __name__ == "__main__":
    sys.exit(main())

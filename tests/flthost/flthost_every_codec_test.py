#!/usr/bin/env python3
"""flthost on every codec the module opens, as a user meets them. Each
table below holds cases that once went wrong: damage in Opus and FLAC
decoded without a word (a flipped byte, a page taken out, a file cut
inside or between pages, a flipped bit in 24-bit FLAC, a damaged link
after a link of another codec); an average bitrate that counted Opus's
first audio page as a header, a FLAC picture as audio and a video's pages
as audio; probe saying "understood" for a video's audio, a Skeleton stream
and a first page that begins just below 64 KiB, and calling Opus files of
a channel mapping the library does not read damaged; vendor strings whose
line feeds, carriage returns and escape codes went raw into terminals.
After every case the exit status and the message are checked, and every
file that was there is byte for byte as it was (but the output the case
is meant to write)."""
import os
import shutil
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flthost_support import make_work_folder, read, write, Failures, differences, flthost, make_sample, snapshot, temporary_files

failures = Failures()
check = failures.check
ROOT, WORK = make_work_folder("ovf-flthost-codecs-")


def work(*parts):
    return os.path.join(WORK, *parts)


def run(*command):
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, cwd=WORK)


def check_case(name, before, status, out, err, expected_status, message, written=()):
    """The status, the message (standard output or error), and every file
    as it was, but those in written, which must exist."""
    check(name + ": exit status", status == expected_status,
          "%d, expected %d; %r" % (status, expected_status, out + err))
    check(name + ": message", message in out + err, "%r not in %r" % (message, out + err))
    after = snapshot(WORK)
    changes = [line for line in differences(before, after) if line.split(" ", 1)[1] not in written]
    check(name + ": other files unchanged", not changes, repr(changes))
    for path in written:
        check(name + ": %s written" % path, path in after)
    left = temporary_files(WORK)
    check(name + ": no temporary file left", not left, repr(left))


# --- Ogg pages, read and written here independently of flthost ------------
class Page:
    def __init__(self, data, at):
        segments = data[at + 26]
        self.at = at
        self.flags = data[at + 5]
        self.granule, self.serial, self.sequence = struct.unpack_from("<qII", data, at + 6)
        self.lacing = list(data[at + 27:at + 27 + segments])
        start = at + 27 + segments
        self.body = data[start:start + sum(self.lacing)]
        self.length = 27 + segments + sum(self.lacing)

    def encode(self):
        header = (b"OggS\0" + bytes([self.flags]) +
                  struct.pack("<qIII", self.granule, self.serial, self.sequence, 0) +
                  bytes([len(self.lacing)]) + bytes(self.lacing))
        page = header + self.body
        return page[:22] + struct.pack("<I", ogg_crc(page)) + page[26:]


def ogg_crc(page):
    crc = 0
    for byte in page:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1) & 0xFFFFFFFF
    return crc


def pages_of(data):
    """The pages from the first capture pattern on, as far as they are whole."""
    pages, at = [], data.find(b"OggS")
    while at + 27 <= len(data) and data[at:at + 4] == b"OggS":
        page = Page(data, at)
        pages.append(page)
        at += page.length
    return pages


def lacing_of(length):
    return [255] * (length // 255) + [length % 255]


AUDIO_SIGNATURES = (b"\x01vorbis", b"OpusHead", b"\x7fFLAC")


def audio_page_bytes(data):
    """(header bytes, audio bytes, other streams' bytes) of a file of
    whole pages: in each link the first stream of a codec the module
    opens is the audio; its header pages are those before its first page
    with a granule position (header pages carry 0, or -1 where no packet
    ends on them)."""
    header = audio = other = 0
    audio_serial, in_audio, previous_start = None, False, False
    for page in pages_of(data):
        start = page.flags & 2
        if start and not previous_start:
            audio_serial, in_audio = None, False
        if start and audio_serial is None and page.body.startswith(AUDIO_SIGNATURES):
            audio_serial = page.serial
        previous_start = start
        if page.serial != audio_serial:
            other += page.length
            continue
        in_audio = in_audio or page.granule not in (0, -1)
        if in_audio:
            audio += page.length
        else:
            header += page.length
    return header, audio, other


def info_lines(path):
    status, out, err = flthost("info", path, cwd=WORK)
    return status, out.splitlines(), err


def seconds_of(lines):
    """The duration from info's decoded size line."""
    for line in lines:
        if line.startswith("  decoded size:"):
            text = line.split("(")[1].split(")")[0].split(",")[0]
            minutes, seconds = text.split(":")[-2:]
            return int(minutes) * 60 + float(seconds)
    return None


# --- The files: each codec, from the encoders users have -------------------
make_sample(work("ten.wav"), 10.0)
make_sample(work("ten24.wav"), 10.0, fmt="pcm24", seed=2)
run("oggenc", "-Q", "-q", "3", "--serial", "11", "-o", "v.ogg", "ten.wav")
run("opusenc", "--quiet", "--serial", "22", "ten.wav", "o.opus")
run("flac", "--silent", "--ogg", "--serial-number=33", "-o", "f16.oga", "ten.wav")
run("flac", "--silent", "--ogg", "--serial-number=44", "-o", "f24.oga", "ten24.wav")
# A picture of 300 kB in the metadata: header, not audio.
write(work("cover.png"), bytes((i * 131 + 7) % 251 for i in range(300000)))
run("flac", "--silent", "--ogg", "--serial-number=55", "--picture=3|image/png|cover|64x64x24|cover.png",
    "-o", "fpic.oga", "ten.wav")
os.remove(work("cover.png"))
run("ffmpeg", "-nostdin", "-v", "error", "-i", "ten.wav", "-c:a", "flac", "ffmpeg.oga")
VIDEOS = []
encoders = subprocess.run(["ffmpeg", "-hide_banner", "-encoders"], capture_output=True, text=True).stdout
if " libtheora " in encoders:
    for name, codec in (("theora_vorbis.ogv", "libvorbis"), ("theora_opus.ogv", "libopus"),
                        ("theora_flac.ogv", "flac")):
        run("ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
            "testsrc=size=64x48:rate=10:duration=3", "-i", "ten.wav", "-t", "3", "-c:v", "libtheora",
            "-c:a", codec, name)
        VIDEOS.append(name)
else:
    print("SKIP: Theora with audio: ffmpeg has no libtheora")


def with_skeleton(data):
    """A Skeleton stream in front of the Vorbis stream, as oggz and some
    muxers write it: its fishead page first, the audio's first page, then
    the Skeleton's end-of-stream page before the audio's other headers."""
    pages = pages_of(data)
    fishead = b"fishead\0" + struct.pack("<HHqqqq", 3, 0, 0, 1000, 0, 1000) + bytes(20)
    head = Page(b"OggS\0\x02" + bytes(20) + b"\x01" + bytes([len(fishead)]) + fishead, 0)
    head.serial, head.sequence = 77, 0
    end = Page(b"OggS\0\x04" + bytes(20) + b"\x01\x00", 0)
    end.serial, end.sequence = 77, 1
    return head.encode() + pages[0].encode() + end.encode() + b"".join(p.encode() for p in pages[1:])


write(work("skeleton.ogg"), with_skeleton(read(work("v.ogg"))))
# Bytes in front of the first page: no capture pattern among them.
FRONTS = (65533, 65534, 65535, 65536, 1048575, 1048576)
for length in FRONTS:
    write(work("front%d.ogg" % length), bytes(0x20 + i % 90 for i in range(length)) + read(work("v.ogg")))


def with_opus_head(data, change):
    """The Opus file with its OpusHead packet changed (checksum right)."""
    pages = pages_of(data)
    pages[0].body = change(pages[0].body)
    pages[0].lacing = lacing_of(len(pages[0].body))
    return b"".join(page.encode() for page in pages)


opus = read(work("o.opus"))
# Channel mapping family 255 (two channels without positions: one coupled
# stream, mapping 0 1), and a header version past those defined.
write(work("family255.opus"), with_opus_head(opus, lambda p: p[:18] + b"\xff\x01\x01\x00\x01"))
write(work("version16.opus"), with_opus_head(opus, lambda p: p[:8] + b"\x10" + p[9:]))

# --- probe: the codec of the stream the module decodes ----------------------
PROBES = [
    # (file, the line's verdict: a file the module opens, or what it refuses)
    ("v.ogg", "Ogg Vorbis"),
    ("o.opus", "Ogg Opus"),
    ("f24.oga", "FLAC in Ogg"),
    ("skeleton.ogg", "Ogg Vorbis"),
    ("front65533.ogg", "Ogg Vorbis"),
    ("front65534.ogg", "Ogg Vorbis"),
    ("front65535.ogg", "Ogg Vorbis"),
    ("front65536.ogg", "Ogg Vorbis"),
    ("front1048575.ogg", "Ogg Vorbis"),
    ("front1048576.ogg", "refused (not an Ogg file)"),
    ("family255.opus", "refused (Ogg Opus of channel mapping family 255)"),
    ("version16.opus", "refused (Ogg Opus of version 16)"),
] + [(name, verdict) for name, verdict in (("theora_vorbis.ogv", "Ogg Vorbis"),
                                            ("theora_opus.ogv", "Ogg Opus")) if name in VIDEOS]
for name, verdict in PROBES:
    before = snapshot(WORK)
    status, out, err = flthost("probe", name, cwd=WORK)
    check_case("probe " + name, before, status, out, err, 1 if verdict.startswith("refused") else 0,
               "%s: %s\n" % (name, verdict))
    check("probe %s: the line alone" % name, out == "%s: %s\n" % (name, verdict), repr(out + err))
# A stream is copied only as far as the module's probe looks for a first
# page: through a pipe, the verdicts are the files'.
for name in ("front65536.ogg", "front1048575.ogg", "front1048576.ogg"):
    verdict = dict(PROBES)[name]
    feeder = subprocess.Popen(["cat", work(name)], stdout=subprocess.PIPE)
    status, out, err = flthost("probe", "-", cwd=WORK, stdin=feeder.stdout)
    feeder.stdout.close()
    feeder.wait()
    check("probe - of %s through a pipe" % name,
          status == (1 if verdict.startswith("refused") else 0) and out == "-: %s\n" % verdict,
          repr((status, out, err)))
if "theora_flac.ogv" in VIDEOS:
    # The module may open FLAC beside a video, or not: either way the line
    # says what is true, and decode agrees with it.
    status, out, err = flthost("probe", "theora_flac.ogv", cwd=WORK)
    opened = status == 0
    check("probe theora_flac.ogv", out == ("theora_flac.ogv: FLAC in Ogg\n" if opened else
                                           "theora_flac.ogv: refused (Ogg Theora)\n"), repr(out + err))
    status, out, err = flthost("decode", "-Q", "theora_flac.ogv", "tf.wav", cwd=WORK)
    check("decode theora_flac.ogv as probe says", status == (0 if opened else 1) and (
        opened or "theora_flac.ogv: the module cannot open it (Ogg Theora)\n" in err), repr(err))
    if os.path.exists(work("tf.wav")):
        os.remove(work("tf.wav"))

# decode and info name an unsupported Opus file as probe does.
REFUSALS = [
    (["decode", "family255.opus", "x.wav"],
     "flthost decode: family255.opus: the module cannot open it (Ogg Opus of channel mapping family "
     "255, which the module does not open)\n"),
    (["info", "family255.opus"],
     "flthost info: family255.opus: cannot be opened (Ogg Opus of channel mapping family 255)\n"),
]
for command, message in REFUSALS:
    before = snapshot(WORK)
    status, out, err = flthost(*command, cwd=WORK)
    check_case(" ".join(command), before, status, out, err, 1, message)

# info keeps the nominal line of a Vorbis stream beside other streams.
for name in ["skeleton.ogg", "front65535.ogg"] + [v for v in VIDEOS if v == "theora_vorbis.ogv"]:
    status, lines, err = info_lines(name)
    check("info %s: nominal line" % name, status == 0 and any(
        line.startswith("  nominal:      ") for line in lines), repr(lines))

# --- info: the average bitrate of the decoded stream's audio pages ---------
AVERAGES = ["v.ogg", "o.opus", "f16.oga", "f24.oga", "fpic.oga", "ffmpeg.oga", "skeleton.ogg",
            "front65535.ogg"] + VIDEOS
write(work("chain.ogg"), read(work("v.ogg")) + read(work("o.opus")))
AVERAGES.append("chain.ogg")
for name in AVERAGES:
    if name == "theora_flac.ogv" and flthost("probe", name, cwd=WORK)[0] != 0:
        continue
    status, lines, err = info_lines(name)
    header, audio, other = audio_page_bytes(read(work(name)))
    seconds = seconds_of(lines)
    left_out = "%d header bytes" % header + (" and %d bytes of other streams" % other if other else "")
    expected = "  bitrate:      %.1f kbps average (audio pages over duration; %s left out)" % (
        audio * 8 / seconds / 1000 if seconds else 0, left_out)
    check("info %s: bitrate of the audio pages" % name, status == 0 and expected in lines,
          "%r not in %r" % (expected, lines))
# A picture is no audio: the same average with it as without.
averages = [line for name in ("f16.oga", "fpic.oga") for line in info_lines(name)[1]
            if line.startswith("  bitrate:")]
check("a FLAC picture leaves the average as it is",
      len(averages) == 2 and averages[0].split("(")[0] == averages[1].split("(")[0], repr(averages))

# --- Damage: warned for every codec, in decode and info --------------------
def flipped(data, page_index, back=10, mask=0x55):
    pages = pages_of(data)
    page = pages[page_index]
    changed = bytearray(data)
    changed[page.at + page.length - back] ^= mask
    return bytes(changed)


def without_page(data, page_index):
    page = pages_of(data)[page_index]
    return data[:page.at] + data[page.at + page.length:]


def cut_between_pages(data):
    pages = pages_of(data)
    return data[:pages[len(pages) * 6 // 10].at]


def damages(data):
    middle = len(pages_of(data)) // 2
    return [
        ("a whole file", data, None),
        ("a byte changed in a page", flipped(data, middle), "1 page fails its checksum (damaged)"),
        ("a page taken out", without_page(data, middle), "the stream has holes: 1 page is missing"),
        ("a file cut inside a page", data[:len(data) * 6 // 10],
         "the file is truncated: it ends inside a page"),
        ("a file cut between pages", cut_between_pages(data),
         "the file is truncated: its last page does not end the stream"),
    ]


vorbis, flac24 = read(work("v.ogg")), read(work("f24.oga"))
DAMAGED = []
for name in ("o.opus", "f16.oga", "ffmpeg.oga"):
    DAMAGED += [("%s: %s" % (name, what), data, warning) for what, data, warning in damages(read(work(name)))]
DAMAGED += [
    # One bit of a 24-bit FLAC frame: the decoder dropped its 16,384 frames.
    ("f24.oga: one bit flipped", flipped(flac24, len(pages_of(flac24)) // 2, mask=0x01),
     "1 page fails its checksum (damaged)"),
    ("a Vorbis link, then an Opus link with a byte changed", vorbis + flipped(opus, 5),
     "1 page fails its checksum (damaged)"),
    ("an Opus link, then a Vorbis link with a page taken out", opus + without_page(vorbis, 5),
     "the stream has holes: 1 page is missing"),
    ("a FLAC link, then a cut Vorbis link", read(work("f16.oga")) + vorbis[:len(vorbis) // 2],
     "the file is truncated: it ends inside a page"),
]
if "theora_vorbis.ogv" in VIDEOS:
    video = read(work("theora_vorbis.ogv"))
    pages = pages_of(video)
    audio_serial = pages[1].serial
    video_page = next(i for i, p in enumerate(pages) if i > 4 and p.serial != audio_serial)
    audio_page = next(i for i, p in enumerate(pages) if i > 4 and p.serial == audio_serial)
    DAMAGED += [
        # The video's pages are not the audio's: damage there costs no sound.
        ("a video page with a byte changed", flipped(video, video_page), None),
        ("an audio page beside a video with a byte changed", flipped(video, audio_page),
         "1 page fails its checksum (damaged)"),
    ]
for what, data, warning in DAMAGED:
    write(work("damaged.ogg"), data)
    for command, written in [(["decode", "damaged.ogg", "damaged.wav"], ("damaged.wav",)),
                             (["info", "damaged.ogg"], ())]:
        name = "%s of %s" % (command[0], what)
        before = snapshot(WORK)
        status, out, err = flthost(*command, cwd=WORK)
        check_case(name, before, status, out, err, 0, "damaged.ogg", written)
        if warning is None:
            check(name + ": no warning", "warning" not in err, repr(err))
        else:
            check(name + ": says so on standard error",
                  "flthost %s: damaged.ogg: warning: " % command[0] in err and warning in err, repr(err))
        if os.path.exists(work("damaged.wav")):
            os.remove(work("damaged.wav"))
os.remove(work("damaged.ogg"))

# A link of a codec the module does not play ends the audio: said, whether
# the module plays the first link alone or refuses the whole file.
if " libspeex " in encoders:
    run("ffmpeg", "-nostdin", "-v", "error", "-i", "ten.wav", "-ar", "16000", "-ac", "1", "-c:a",
        "libspeex", "speex.spx")
    write(work("then_speex.ogg"), vorbis + read(work("speex.spx")))
    before = snapshot(WORK)
    status, out, err = flthost("decode", "then_speex.ogg", "s.wav", cwd=WORK)
    check_case("decode of a Vorbis link, then a Speex link", before, status, out, err, status,
               "flthost decode: then_speex.ogg: warning: link 2 of 2 is Ogg Speex, which the module "
               "does not decode, so the audio ends where that link begins", ("s.wav",) if status == 0 else ())
else:
    print("SKIP: a Speex link: ffmpeg has no libspeex")

# --- Vendor strings: what is not printable is escaped ----------------------
def with_vendor(data, vendor):
    """The Opus file with vendor in its OpusTags packet (on its own page)."""
    pages = pages_of(data)
    tags = pages[1].body
    length = struct.unpack_from("<I", tags, 8)[0]
    pages[1].body = tags[:8] + struct.pack("<I", len(vendor)) + vendor + tags[12 + length:]
    pages[1].lacing = lacing_of(len(pages[1].body))
    return b"".join(page.encode() for page in pages)


VENDORS = [
    # (vendor bytes, the description's third line as info prints it)
    (b"plain encoder 1.0", "plain encoder 1.0"),
    (b"two\nlines", "two\\nlines"),
    (b"carriage\rreturn", "carriage\\rreturn"),
    (b"\x1b[31mred\x1b[0m", "\\x1B[31mred\\x1B[0m"),
    (b"tab\there, bell\x07, delete\x7f", "tab\\there, bell\\x07, delete\\x7F"),
    (b"back\\slash", "back\\\\slash"),
    ("C1 \u009b control, line\u2028separator".encode(), "C1 \\u009B control, line\\u2028separator"),
    (b"not UTF-8 \xff\xfe", "not UTF-8 \\xFF\\xFE"),
    ("Ünïcødé ♪".encode(), "Ünïcødé ♪"),
]
for vendor, shown in VENDORS:
    write(work("vendor.opus"), with_vendor(opus, vendor))
    before = snapshot(WORK)
    status, out, err = flthost("info", "vendor.opus", cwd=WORK)
    check_case("info of vendor %r" % vendor, before, status, out, err, 0, "vendor.opus")
    lines = out.splitlines()
    at = lines.index("  description:") if "  description:" in lines else len(lines)
    check("info of vendor %r: three description lines, the vendor escaped" % vendor,
          lines[at + 1:] == ["    Ogg Opus", lines[at + 2] if len(lines) > at + 2 else None,
                             "    " + shown] and lines[at + 2].startswith("    Average bitrate: "),
          repr(lines[at:]))
    check("info of vendor %r: no control character in the output" % vendor,
          not any(ord(c) < 0x20 and c != "\n" for c in out + err), repr(out))
os.remove(work("vendor.opus"))

shutil.rmtree(ROOT)
failures.finish()

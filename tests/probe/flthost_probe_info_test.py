#!/usr/bin/env python3
"""flthost probe and flthost info on the probe fixtures: the lines printed
and the exit status."""
import os
import shutil
import subprocess
import sys
import tempfile

BUILD = os.environ["OVF_BUILD_DIR"]
SOURCE = os.environ["OVF_SOURCE_DIR"]
FIXTURES = os.path.join(BUILD, "tests", "probe", "fixtures")
failures = []


def flthost_streams(*args):
    """Exit status, standard output and standard error as bytes; the
    output goes through files so that no Wine process is left holding a
    pipe."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        status = subprocess.run([os.path.join(SOURCE, "scripts", "flthost"), *args],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err).returncode
        out.seek(0)
        err.seek(0)
        return status, out.read(), err.read()


def flthost(*args):
    """Exit status and standard output as text. Lines end in LF alone, in a
    file as in a pipe: a CR would end up in every field a script cuts."""
    status, out, err = flthost_streams(*args)
    check("no CR in the output of %s" % " ".join(args), b"\r" not in out + err, repr(out + err))
    return status, out.decode("latin-1")


def header_bytes(path):
    """The bytes of the pages up to the one on which the third packet (the
    last Vorbis header) ends."""
    with open(path, "rb") as f:
        data = f.read()
    at, ended = 0, 0
    while ended < 3:
        segments = data[at + 26]
        lacing = data[at + 27:at + 27 + segments]
        ended += sum(1 for value in lacing if value < 255)
        at += 27 + segments + sum(lacing)
    return at


def chain_header_bytes(path):
    """The bytes of the header pages of every link of a chained Vorbis
    file: in each link, the pages before its first with a granule
    position that is neither 0 nor -1."""
    with open(path, "rb") as f:
        data = f.read()
    at, total, in_audio = 0, 0, False
    while at + 27 <= len(data):
        segments = data[at + 26]
        length = 27 + segments + sum(data[at + 27:at + 27 + segments])
        granule = int.from_bytes(data[at + 6:at + 14], "little", signed=True)
        if data[at + 5] & 2:
            in_audio = False
        in_audio = in_audio or granule not in (0, -1)
        if not in_audio:
            total += length
        at += length
    return total


def check(what, condition, detail=""):
    if not condition:
        failures.append("%s %s" % (what, detail))


# Private copies: other test programs use the same fixtures at the same
# time, and the reader opens files exclusively.
COPIES = tempfile.mkdtemp(prefix="ovf-flthost-probe-")


def fixture(name):
    copy = os.path.join(COPIES, name)
    if not os.path.exists(copy):
        shutil.copyfile(os.path.join(FIXTURES, name), copy)
        if os.path.exists(os.path.join(FIXTURES, name + ".description")):
            shutil.copyfile(os.path.join(FIXTURES, name + ".description"),
                            copy + ".description")
    return copy


# probe: one line per file, exit 0 only when the module understands every
# file; each line says what the file is.
VERDICTS = {
    "short.ogg": "Ogg Vorbis",
    "chained.ogg": "Ogg Vorbis",
    "opus.opus": "Ogg Opus",
    "flac.oga": "FLAC in Ogg",
    "speex.spx": "refused (Ogg Speex)",
    "damaged_opus_channels.ogg": "refused (damaged or unreadable Ogg Opus)",
    "damaged_setup.ogg": "refused (damaged or unreadable Ogg Vorbis)",
    "not_ogg.wav": "refused (not an Ogg file)",
    "capture_only.bin": "refused (a damaged Ogg file)",
}
cases = [
    (["short.ogg", "chained.ogg", "opus.opus", "flac.oga"], 0),
    (["short.ogg", "speex.spx", "damaged_opus_channels.ogg", "damaged_setup.ogg"], 1),
    (["not_ogg.wav", "capture_only.bin"], 1),
]
for names, expected in cases:
    files = [fixture(name) for name in names]
    status, out = flthost("probe", *files)
    check("probe exit", status == expected, "%s: %d" % (files, status))
    lines = out.splitlines()
    check("probe lines", len(lines) == len(files), repr(out))
    for name, path, line in zip(names, files, lines):
        check("probe line", line == "%s: %s" % (path, VERDICTS[name]), repr(line))
status, _ = flthost("probe")
check("probe without files", status == 2, str(status))

# info: rate, channels, size in bytes and as a duration, the bitrate of
# the audio pages (the headers, which may carry a picture, left out), the
# nominal bitrate from the identification header, and the description.
path = fixture("frames441002.ogg")
status, out = flthost("info", path)
with open(path + ".description", "rb") as f:
    description = f.read().decode("latin-1").split("\n")
audio_bytes = os.path.getsize(path) - header_bytes(path)
expected = [
    path,
    "  sample rate:  44100 Hz",
    "  channels:     2",
    "  decoded size: 3528015 bytes (0:10.000)",
    "  bitrate:      %.1f kbps average (audio pages over duration; %d header bytes left out)" % (
        audio_bytes * 8 / 10.0 / 1000, header_bytes(path)),
    "  nominal:      45.0 kbps",
    "  description:",
] + ["    " + line for line in description]
check("info exit", status == 0, str(status))
check("info output", out.splitlines() == expected, "\n%s\n--- expected ---\n%s" % (
    out, "\n".join(expected)))
check("three description lines", len(description) == 3, repr(description))

# Lines that depend on the file: a length past the module's 32-bit size
# from the last granule position (300,000,000 frames of 8 bytes), a nominal
# bitrate of 0 as not set, and a comment header of 6000 bytes kept out of
# the average.
INFO_LINES = [
    ("huge_granule.ogg", "  decoded size: 2400000000 bytes (1:53:22.721, from the last granule position)"),
    ("nominal_0.ogg", "  nominal:      not set"),
    ("nominal_-1.ogg", "  nominal:      not set"),
    ("nominal_127500.ogg", "  nominal:      127.5 kbps"),
    ("vendor_long.ogg", "  bitrate:      %.1f kbps average (audio pages over duration; %d header bytes left out)" % (
        (os.path.getsize(fixture("vendor_long.ogg")) - header_bytes(fixture("vendor_long.ogg"))) * 8
        / (11025 / 44100) / 1000, header_bytes(fixture("vendor_long.ogg")))),
    # Each link's own headers left out of the average.
    ("chained.ogg", "  bitrate:      %.1f kbps average (audio pages over duration; %d header bytes left out)" % (
        (os.path.getsize(fixture("chained.ogg")) - chain_header_bytes(fixture("chained.ogg"))) * 8
        / 2.0 / 1000, chain_header_bytes(fixture("chained.ogg")))),
]
for name, line in INFO_LINES:
    status, out = flthost("info", fixture(name))
    check("info line of " + name, status == 0 and line in out.splitlines(), repr(out))

# Results on standard output, errors on standard error, in every command.
status, out, err = flthost_streams("info", fixture("short.ogg"), fixture("speex.spx"))
check("info exit with a file the module does not open", status == 1, str(status))
check("info names the file it cannot open, and what it is, on standard error",
      err.decode("latin-1") == "flthost info: %s: cannot be opened (Ogg Speex)\n" % fixture("speex.spx")
      and out.decode("latin-1").startswith(fixture("short.ogg") + "\n"), repr((out, err)))
status, out, err = flthost_streams("info", fixture("damaged_opus_channels.ogg"))
check("info on a damaged Opus file",
      "flthost info: %s: cannot be opened (damaged Ogg Opus)" % fixture("damaged_opus_channels.ogg")
      in err.decode("latin-1"), repr((out, err)))
missing = os.path.join(COPIES, "missing.ogg")
for command in ("info", "probe"):
    status, out, err = flthost_streams(command, missing)
    check("%s of a missing file: exit 1, the reason on standard error only" % command,
          status == 1 and out == b"" and
          err.decode("latin-1") == "flthost %s: %s: cannot open it: no such file\n" % (command, missing),
          repr((status, out, err)))

# A chained file: the number of links beside the rest.
status, out = flthost("info", fixture("chained.ogg"))
check("info on a chained file", status == 0 and "  links:        2 (chained file)" in out, repr(out))

shutil.rmtree(COPIES)
for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)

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


def flthost(*args):
    """Exit status and standard output; the output goes through a file so
    that no Wine process is left holding a pipe."""
    with tempfile.TemporaryFile() as out:
        status = subprocess.run([os.path.join(SOURCE, "scripts", "flthost"), *args],
                                stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.DEVNULL).returncode
        out.seek(0)
        return status, out.read().decode("latin-1").replace("\r\n", "\n")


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

# info: rate, channels, size in bytes and as a duration, the three lines.
path = fixture("frames441002.ogg")
status, out = flthost("info", path)
with open(path + ".description", "rb") as f:
    description = f.read().decode("latin-1").split("\n")
expected = [
    path,
    "  sample rate:  44100 Hz",
    "  channels:     2",
    "  decoded size: 3528015 bytes (0:10.000)",
    "  bitrate:      %.1f kbps average (file size over duration)" % (
        os.path.getsize(path) * 8 / 10.0 / 1000),
    "  description:",
] + ["    " + line for line in description]
check("info exit", status == 0, str(status))
check("info output", out.splitlines() == expected, "\n%s\n--- expected ---\n%s" % (
    out, "\n".join(expected)))
check("three description lines", len(description) == 3, repr(description))

status, out = flthost("info", fixture("huge_granule.ogg"))
check("info on a size beyond 32 bits", "  decoded size: at least 2147483647 bytes (at least " in out,
      repr(out))

status, out = flthost("info", fixture("short.ogg"), fixture("speex.spx"))
check("info exit with a file the module does not open", status == 1, str(status))
check("info names the file it cannot open, and what it is",
      "%s: cannot be opened (Ogg Speex)" % fixture("speex.spx") in out, repr(out))
status, out = flthost("info", fixture("damaged_opus_channels.ogg"))
check("info on a damaged Opus file",
      "%s: cannot be opened (damaged Ogg Opus)" % fixture("damaged_opus_channels.ogg") in out,
      repr(out))

# A chained file: the number of links beside the rest.
status, out = flthost("info", fixture("chained.ogg"))
check("info on a chained file", status == 0 and "  links:        2 (chained file)" in out, repr(out))

shutil.rmtree(COPIES)
for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)

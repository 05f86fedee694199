#!/usr/bin/env python3
"""flthost in scripts and pipes: standard input and output both ways with
the same bytes as the file forms, LF line ends in pipes, errors on
standard error, messages that name the right cause (every file around
left as it was), long paths, and a batch that reports each file as it
ends."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flthost_support import (ENV, FLTHOST, TIME_LIMIT, Failures, differences, error_text,
                             flthost, make_sample, snapshot, start_flthost)

failures = Failures()
check = failures.check
ROOT = tempfile.mkdtemp(prefix="ovf-flthost-streams-")


def work(*parts):
    return os.path.join(ROOT, *parts)


def read(name):
    with open(work(name), "rb") as f:
        return f.read()


def piped(*args, stdin=b""):
    """Exit status, standard output and standard error as bytes, through
    real pipes (what a shell pipeline gives flthost)."""
    process = subprocess.Popen([FLTHOST, *args], cwd=ROOT, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
    try:
        out, err = process.communicate(stdin, timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        return -1, b"", b"still running after %d s" % TIME_LIMIT
    return process.returncode, out, err


def ogg_without_serial(data):
    """The pages with their serial numbers and checksums zeroed: two encodes
    of the same audio differ in nothing else (the serial is the clock)."""
    pages, at = bytearray(), 0
    while at < len(data):
        if data[at:at + 4] != b"OggS":
            return bytes(data)  # not pages: compared as they are
        segments = data[at + 26]
        size = 27 + segments + sum(data[at + 27:at + 27 + segments])
        page = bytearray(data[at:at + size])
        page[14:18] = b"\0\0\0\0"
        page[22:26] = b"\0\0\0\0"
        pages += page
        at += size
    return bytes(pages)


def wav_samples(data):
    """The bytes after the data chunk's header (a stream's header has no
    length, a file's has one)."""
    at = data.find(b"data")
    return data[at + 8:] if at >= 0 else b""


make_sample(work("song.wav"), 2.0)
status, _, err = flthost("encode", "song.wav", "song.ogg", cwd=ROOT)
check("the file form of encode", status == 0, err)
status, _, err = flthost("decode", "song.ogg", "song.wav.decoded", cwd=ROOT)
check("the file form of decode", status == 0, err)
song_wav, song_ogg, decoded = read("song.wav"), read("song.ogg"), read("song.wav.decoded")
status, info_of_file, _ = flthost("info", "song.ogg", cwd=ROOT)

# Streams both ways: (what, arguments, standard input, exit status, what
# standard output must hold, standard error, the file the form writes and
# what it must hold).
STREAMS = [
    ("encode to standard output", ["encode", "song.wav", "-"], b"", 0,
     ogg_without_serial(song_ogg), b"song.wav -> -\n", None, None),
    ("encode from and to pipes", ["encode", "-", "-"], song_wav, 0,
     ogg_without_serial(song_ogg), b"- -> -\n", None, None),
    ("decode from standard input", ["decode", "-", "piped.wav"], song_ogg, 0,
     b"- -> piped.wav: 44100 Hz, 2 channels, 88200 frames, 32-bit float\n", b"", "piped.wav", decoded),
    ("decode from and to pipes", ["decode", "-", "-"], song_ogg, 0,
     wav_samples(decoded), b"- -> -: 44100 Hz, 2 channels, 88200 frames, 32-bit float\n", None, None),
    ("probe of standard input", ["probe", "-"], song_ogg, 0, b"-: Ogg Vorbis\n", b"", None, None),
    ("probe of a WAV on standard input", ["probe", "-", "song.ogg"], song_wav, 1,
     b"-: refused (not an Ogg file)\nsong.ogg: Ogg Vorbis\n", b"", None, None),
    ("info of standard input", ["info", "-"], song_ogg, 0,
     ("-\n" + info_of_file.split("\n", 1)[1]).encode(), b"", None, None),
    ("decode of a WAV on standard input", ["decode", "-", "refused.wav"], song_wav, 1, b"",
     b"flthost decode: standard input: the module cannot open the stream (not Ogg Vorbis, Ogg Opus or FLAC in Ogg, or damaged)\n",
     None, None),
    ("decode of an empty standard input", ["decode", "-", "refused.wav"], b"", 1, b"",
     b"flthost decode: standard input: the module cannot open the stream (not Ogg Vorbis, Ogg Opus or FLAC in Ogg, or damaged)\n",
     None, None),
    ("standard input in a batch", ["decode", "-o", "outd", "-"], song_ogg, 2, b"",
     b"flthost decode: standard input (-) goes with one output: - OUT\n", None, None),
]
for what, args, stdin, expected_status, expected_out, expected_err, written, content in STREAMS:
    status, out, err = piped(*args, stdin=stdin)
    if args[0] == "encode":
        out = ogg_without_serial(out)
    if args[:3] == ["decode", "-", "-"]:
        out = wav_samples(out)
    check(what + ": exit status", status == expected_status, "%d %r" % (status, err))
    check(what + ": standard output", out == expected_out, "%d bytes, %r" % (len(out), out[:80]))
    check(what + ": standard error", err == expected_err, repr(err))
    if written is not None:
        check(what + ": the file", os.path.isfile(work(written)) and read(written) == content)
check("no output of a refused stream", not os.path.exists(work("refused.wav")))

# LF line ends in pipes, for results and errors alike: a CR would end up
# in the last field of every line a script cuts (awk, grep 'x$').
LINES = [
    (["probe", "song.ogg"], 0),
    (["info", "song.ogg"], 0),
    (["encode", "song.wav", "lf.ogg"], 0),
    (["decode", "song.ogg", "lf.wav"], 0),
    (["probe", "missing.ogg"], 1),
    (["filter-info"], 0),
    (["--help"], 0),
    (["encode", "--help"], 0),
    (["encode", "--quality", "11", "song.wav", "lf.ogg"], 2),
]
for args, expected_status in LINES:
    status, out, err = piped(*args)
    text = out + err
    check("%s: exit status" % args, status == expected_status, "%d %r" % (status, err))
    check("%s: lines end in LF alone" % args, text and b"\r" not in text and text.endswith(b"\n"),
          repr(text[:200]))
_, out, _ = piped("info", "song.ogg")
rate = [line.split()[2] for line in out.decode().splitlines() if "sample rate" in line]
check("info's rate field cut as awk would", rate == ["44100"], repr(rate))
_, out, _ = piped("probe", "song.ogg")
check("probe's line ends in the verdict", re.search(rb"Vorbis$", out, re.M) is not None, repr(out))

# Messages that name the right cause; nothing around is touched.
with open(work("notes.txt"), "wb") as f:
    f.write(b"notes\n")
with open(work("nofmt.wav"), "wb") as f:
    f.write(b"RIFF\x1c\0\0\0WAVEdata\x04\0\0\0\0\0\0\0LIST\x00\0\0\0")
with open(work("datafirst.wav"), "wb") as f:
    fmt = b"fmt \x10\0\0\0\x01\0\x01\0\x44\xac\0\0\x88\x58\x01\0\x02\0\x10\0"
    f.write(b"RIFF\x30\0\0\0WAVEdata\x04\0\0\0\0\0\0\0" + fmt)
with open(work("notdll.flt"), "wb") as f:
    f.write(b"not a module\n")
with wave.open(work("empty.wav"), "wb") as empty:
    empty.setnchannels(2)
    empty.setsampwidth(2)
    empty.setframerate(44100)
os.mkdir(work("outd"))
deep = "deep"
for level in range(30):
    deep = os.path.join(deep, "directory%02d-long" % level)
os.makedirs(work(deep))
shutil.copyfile(work("song.ogg"), work(deep, "song.ogg"))

PATTERN = "no such file (its name holds *, ? or \": a pattern that matched no file?)"
MESSAGES = [
    (["encode", "-o", "outd", "*.flac"], 1,
     "flthost encode: *.flac: cannot open it: " + PATTERN),
    (["decode", "-o", "outd", "take?.ogg"], 1,
     "flthost decode: take?.ogg: cannot open it: " + PATTERN),
    (["encode", "\"song.wav", "x.ogg"], 1, "flthost encode: \"song.wav: cannot open it: " + PATTERN),
    (["encode", "-o", "outd", "song\t.wav"], 1,
     "flthost encode: song\t.wav: cannot open it: no such file (its name holds a tab or a line break)"),
    (["encode", "song\n.wav", "x.ogg"], 1,
     "flthost encode: song\n.wav: cannot open it: no such file (its name holds a tab or a line break)"),
    (["encode", "-o", "notes.txt/sub", "song.wav"], 1,
     "flthost encode: cannot create the folder notes.txt/sub: notes.txt is a file, not a folder"),
    (["encode", "-o", "notes.txt", "song.wav"], 1, "flthost encode: notes.txt is a file, not a folder"),
    (["decode", "song.ogg", "notes.txt/sub/x.wav"], 1,
     "flthost decode: notes.txt is a file, not a folder"),
    (["decode", "song.ogg", "nowhere/x.wav"], 1, "flthost decode: no such folder: nowhere"),
    (["decode", "song.ogg", "/proc/x.wav"], 1,
     "flthost decode: /proc/x.wav: cannot create a file in /proc: the system takes no new files there"),
    (["encode", "nofmt.wav", "x.ogg"], 1, "flthost encode: nofmt.wav: broken WAV file: no fmt chunk"),
    (["encode", "datafirst.wav", "x.ogg"], 1,
     "flthost encode: datafirst.wav: broken WAV file: data chunk before the fmt chunk"),
    (["--module", "notdll.flt", "probe", "song.ogg"], 1,
     "flthost: cannot load filter module notdll.flt: not a 32-bit Windows DLL"),
    (["--module", "missing.flt", "probe", "song.ogg"], 1,
     "flthost: cannot load filter module missing.flt: no such file"),
    (["encode", "--abr", "128", "--min", "200", "--max", "100", "song.wav", "x.ogg"], 2,
     "flthost encode: --min 200 is above the average of --abr 128; the minimum must not exceed the average"),
    (["encode", "--abr", "128", "--max", "100", "song.wav", "x.ogg"], 2,
     "flthost encode: --max 100 is below the average of --abr 128; the maximum must not be under the average"),
    (["decode", os.path.join(deep, "song.ogg"), "x.wav"], 1,
     "flthost decode: %s: path too long for the module (at most 259 characters, this one has %d, and "
     "it has no short 8.3 form that fits)" % (os.path.join(deep, "song.ogg"),
                                               len("Z:" + work(deep, "song.ogg")))),
]
for args, expected_status, message in MESSAGES:
    before = snapshot(ROOT)
    status, out, err = flthost(*args, cwd=ROOT)
    check("%r: exit status" % args, status == expected_status, "%d %r" % (status, err))
    check("%r: the message" % args, err == message + "\n", repr(err))
    check("%r: nothing on standard output" % args, out == "", repr(out))
    check("%r: every file as it was" % args, differences(before, snapshot(ROOT)) == [],
          repr(differences(before, snapshot(ROOT))))

# What works as asked: bounds that meet the average, a folder of 250
# characters and more (the module gets the short form), a file of no audio.
long_folder = work("a" * 120, "b" * 120)
os.makedirs(long_folder)
WORKS = [
    (["encode", "--abr", "128", "--min", "128", "--max", "128", "song.wav", "bounds.ogg"], None),
    (["encode", "song.wav", os.path.join(long_folder, "long.ogg")], None),
    (["encode", "-o", long_folder, "song.wav"], None),
    (["decode", os.path.join(long_folder, "song.ogg"), "long.wav"], None),
    (["probe", os.path.join(long_folder, "song.ogg")], os.path.join(long_folder, "song.ogg") + ": Ogg Vorbis"),
    (["encode", "empty.wav", "empty.ogg"], None),
    (["info", "empty.ogg"], "  decoded size: 0 bytes (0:00.000)"),
]
for args, line in WORKS:
    status, out, err = flthost(*args, cwd=ROOT)
    check("%r works" % args, status == 0 and err == "" and (line is None or line in out.splitlines()),
          repr((status, out, err)))
check("the long folder holds its files",
      sorted(os.listdir(long_folder)) == ["long.ogg", "song.ogg"], repr(os.listdir(long_folder)))

# A batch reports each file when it ends: a bad first input's error is on
# standard error while the other files are still being encoded.
for index in range(4):
    make_sample(work("long%d.wav" % index), 20.0, seed=index + 2)
process, err_file = start_flthost("encode", "-j", "1", "-o", "batch", "broken.wav",
                                  *["long%d.wav" % index for index in range(4)], cwd=ROOT)
seen_while_running = False
deadline = time.time() + TIME_LIMIT
while process.poll() is None and time.time() < deadline:
    if "broken.wav: cannot open it" in error_text(err_file):
        seen_while_running = process.poll() is None
        break
    time.sleep(0.05)
process.wait(timeout=TIME_LIMIT)
check("a failed file's line appears while the batch runs", seen_while_running, error_text(err_file))
check("the batch's summary", error_text(err_file).endswith("flthost encode: 1 of 5 failed\n"),
      repr(error_text(err_file)))

shutil.rmtree(ROOT)
failures.finish()

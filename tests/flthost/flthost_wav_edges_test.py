#!/usr/bin/env python3
"""flthost encode on WAV files that are not what they claim, as a user
meets them: a WAV that another program cuts while it is being encoded
(once a shorter Ogg without a word), and a WAV whose data size is a
placeholder (0 or 0xFFFFFFFF) with a LIST chunk after the audio (once the
LIST bytes were encoded as a click). Each encodes the audio that is there,
says what happened on standard error, and leaves every other file byte for
byte as it was."""
import os
import shutil
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flthost_support import (make_work_folder, read, write, Failures, differences, error_text, flthost, make_sample, snapshot,
                             start_flthost, temporary_files)

failures = Failures()
check = failures.check
ROOT, WORK = make_work_folder("ovf-flthost-wav-")


def work(*parts):
    return os.path.join(WORK, *parts)


def frames_of(path):
    """The decoded length of an Ogg file in frames (stereo floats)."""
    status, out, _ = flthost("info", path, cwd=WORK)
    for line in out.splitlines():
        if line.startswith("  decoded size:"):
            return int(line.split()[2]) // 8
    return None


def wav_parts(path):
    """The fmt chunk's body and the audio bytes of a plain WAV file."""
    data = read(path)
    at, fmt, audio = 12, None, None
    while at + 8 <= len(data):
        chunk, size = data[at:at + 4], struct.unpack_from("<I", data, at + 4)[0]
        if chunk == b"fmt ":
            fmt = data[at + 8:at + 8 + size]
        if chunk == b"data":
            audio = data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    return fmt, audio


def wav(fmt, audio, stated, tail=b""):
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack(
        "<I", stated) + audio + tail
    return b"RIFF" + struct.pack("<I", len(body)) + body


def chunk(name, body):
    return name + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")


make_sample(work("one.wav"), 1.0)
fmt, audio = wav_parts(work("one.wav"))
FRAMES = len(audio) // 4
info_list = chunk(b"LIST", b"INFO" + chunk(b"ISFT", b"a recorder that streams\0") +
                  chunk(b"ICMT", b"written after the audio, size never filled in\0"))

# --- A data size of 0 or 0xFFFFFFFF, and chunks after the audio ------------
PLACEHOLDERS = [
    # (what, file, frames expected, warning or None)
    ("size 0, audio, a LIST chunk", wav(fmt, audio, 0, info_list), FRAMES,
     "one.wav... the data chunk's size is 0 (a placeholder its writer never filled in) and a 'LIST' "
     "chunk follows the audio: reading the %d bytes before that chunk as audio" % len(audio)),
    ("size 0xFFFFFFFF, audio, a LIST chunk, an id3 chunk",
     wav(fmt, audio, 0xFFFFFFFF, info_list + chunk(b"id3 ", b"ID3\x04" + bytes(40))), FRAMES,
     "the data chunk's size is 4294967295 (a placeholder its writer never filled in) and a 'LIST' "
     "chunk follows the audio"),
    ("size 0, audio to the end", wav(fmt, audio, 0), FRAMES, None),
    ("size as stated, a LIST chunk", wav(fmt, audio, len(audio), info_list), FRAMES, None),
    ("size 0, then a LIST chunk and no audio", wav(fmt, b"", 0, info_list), 0, None),
]
for what, data, frames, warning in PLACEHOLDERS:
    write(work("p.wav"), data)
    before = snapshot(WORK)
    status, out, err = flthost("encode", "p.wav", "p.ogg", cwd=WORK)
    check(what + ": exit 0", status == 0, repr((status, out, err)))
    changes = [line for line in differences(before, snapshot(WORK)) if line != "appeared p.ogg"]
    check(what + ": no other file changed", not changes, repr(changes))
    if warning is None:
        check(what + ": no warning", "warning" not in err, repr(err))
    else:
        check(what + ": says so", "flthost encode: p.wav: warning: " + warning.split("... ")[-1] in err,
              repr(err))
    if frames > 0:
        check(what + ": the audio and nothing else", frames_of("p.ogg") == frames,
              "%r frames, expected %d" % (frames_of("p.ogg"), frames))
    os.remove(work("p.ogg"))
os.remove(work("p.wav"))

# --- A WAV cut by another program while it is encoded ----------------------
# Five minutes (repeated from one second), so that the cut comes while the
# encoder is early in the file; the cut leaves whole frames.
long_audio = audio * 300
write(work("long.wav"), wav(fmt, long_audio, len(long_audio)))
header_bytes = len(wav(fmt, b"", 0))
kept_frames = len(long_audio) // 4 * 6 // 10
before = snapshot(WORK)
process, err = start_flthost("encode", "-Q", "long.wav", "long.ogg", cwd=WORK)
# The cut comes once the encoder has written its first pages.
deadline = time.time() + 60
while time.time() < deadline and process.poll() is None:
    outputs = temporary_files(WORK)
    if outputs and os.path.getsize(outputs[0]) > 0:
        break
    time.sleep(0.01)
os.truncate(work("long.wav"), header_bytes + kept_frames * 4)
status = process.wait(timeout=300)
message = error_text(err)
check("a WAV cut while it is encoded: exit 0 (the output is the file as it now is)", status == 0,
      repr((status, message)))
check("a WAV cut while it is encoded: says so",
      "flthost encode: long.wav: warning: the file shrank while it was read (another program cut "
      "it): its data chunk held %d frames when it was opened, and only %d could be read: the output "
      "holds those\n" % (len(long_audio) // 4, kept_frames) in message, repr(message))
check("a WAV cut while it is encoded: the output holds every frame the file still has",
      frames_of("long.ogg") == kept_frames, "%r, expected %d" % (frames_of("long.ogg"), kept_frames))
changes = [line for line in differences(before, snapshot(WORK))
           if line not in ("appeared long.ogg", "changed long.wav")]
check("a WAV cut while it is encoded: no other file changed", not changes, repr(changes))
check("a WAV cut while it is encoded: no temporary file left", not temporary_files(WORK))

shutil.rmtree(ROOT)
failures.finish()

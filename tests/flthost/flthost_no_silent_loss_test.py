#!/usr/bin/env python3
"""flthost never replaces, reads or leaves behind a file the user did not
name, and never reports a loss as a plain success. Each table below holds
cases that once did: names that Wine reaches by another spelling (letter
case, a dot or space at the end), read-only and private files replaced,
SIGTERM and SIGHUP killing a run past its clean-up, temporary files of
killed runs piling up, RF64 streams read as empty, cut WAV streams and
truncated or damaged Oggs converted without a word. After every case the
exit status and message are checked, and every file that was there is byte
for byte as it was (but the output the case is meant to write)."""
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flthost_support import (make_work_folder, read, write, Failures, differences, error_text, flthost, make_sample, snapshot,
                             start_flthost, temporary_files, FLTHOST, ENV)

failures = Failures()
check = failures.check
ROOT, WORK = make_work_folder("ovf-flthost-loss-")


def work(*parts):
    return os.path.join(WORK, *parts)


def check_case(name, before, status, out, err, expected_status, message, written=()):
    """The status, the message (standard output or error), and every file
    as it was, but those in written (relative paths), which must exist."""
    check(name + ": exit status", status == expected_status,
          "%d, expected %d; %r" % (status, expected_status, out + err))
    check(name + ": message", message in out + err, "%r not in %r" % (message, out + err))
    after = snapshot(WORK)
    changes = [line for line in differences(before, after)
               if line.split(" ", 1)[1] not in written]
    check(name + ": other files unchanged", not changes, repr(changes))
    for path in written:
        check(name + ": %s written" % path, path in after)
    left = temporary_files(WORK)
    check(name + ": no temporary file left", not left, repr(left))
    for path in left:
        os.remove(path)


def decoded_size(path):
    status, out, _ = flthost("info", path, cwd=WORK)
    for line in out.splitlines():
        if line.startswith("  decoded size:"):
            return int(line.split()[2])
    return None


make_sample(work("a.wav"), 1.0)
make_sample(work("ten.wav"), 10.0, seed=3)
make_sample(work("long.wav"), 60.0, seed=2)
for source, target in [("a.wav", "b.ogg"), ("ten.wav", "ten.ogg"), ("long.wav", "long.ogg")]:
    status, _, err = flthost("encode", source, target, cwd=WORK)
    assert status == 0, err

# --- Names that Wine would take for another file ----------------------------
write(work("Take2.ogg"), b"notes\n")
write(work("take1"), b"take one\n")
write(work("Keep.WAV"), b"keep\n")
write(work("plain.wav"), b"plain\n")
write(work("x."), b"a Linux file whose name ends in a dot\n")
write(work("exact.ogg"), b"replace me\n")
write(work("EXACT.ogg"), b"not me\n")
for folder in ("out", "outd"):
    os.mkdir(work(folder))
write(work("out", "IN.ogg"), b"another recording\n")
shutil.copyfile(work("a.wav"), work("in.wav"))

NAMES = [
    # (arguments, exit status, message, files the case writes)
    (["encode", "a.wav", "take2.ogg"], 1,
     "take2.ogg: the name leads to the existing file Take2.ogg, another name", ()),
    (["encode", "-o", "out", "in.wav"], 1,
     "out/in.ogg: the name leads to the existing file out/IN.ogg", ()),
    (["decode", "b.ogg", "keep.wav"], 1, "keep.wav: the name leads to the existing file Keep.WAV", ()),
    (["encode", "a.wav", "take1."], 1, "take1.: the name leads to the existing file take1,", ()),
    (["decode", "b.ogg", "plain.wav "], 1, "the name leads to the existing file plain.wav,", ()),
    (["encode", "-o", "outd.", "a.wav"], 1, "outd.: the name leads to the existing folder outd,", ()),
    (["decode", "-o", "OUTD", "b.ogg"], 1, "OUTD: the name leads to the existing folder outd,", ()),
    (["encode", "a.wav", "new."], 1, "new.: Windows cannot create a name that ends in a dot", ()),
    (["encode", "-o", "newd ", "a.wav"], 1,
     "cannot create the folder newd : Windows cannot create a name that ends in a dot or a space", ()),
    (["probe", "b.ogg."], 1, "b.ogg.: the name leads to the existing file b.ogg,", ()),
    (["info", "B.ogg"], 1, "B.ogg: the name leads to the existing file b.ogg,", ()),
    (["decode", "b.ogg ", "y.wav"], 1, "b.ogg : cannot open it: the name leads to the existing file b.ogg,", ()),
    (["encode", "A.wav", "y.ogg"], 1, "A.wav: cannot open it: the name leads to the existing file a.wav,", ()),
    (["probe", "x."], 1, "x.: Windows cannot open a name that ends in a dot or a space", ()),
    (["encode", "x.", "y.ogg"], 1, "x.: cannot open it: Windows cannot open a name that ends in a dot", ()),
    # A file of exactly the name given is replaced, as always, whatever
    # other spellings sit beside it.
    (["encode", "a.wav", "exact.ogg"], 0, "a.wav -> exact.ogg", ("exact.ogg",)),
]
for arguments, expected_status, message, written in NAMES:
    before = snapshot(WORK)
    status, out, err = flthost(*arguments, cwd=WORK)
    check_case(" ".join(arguments), before, status, out, err, expected_status, message, written)
check("exact.ogg now holds the Ogg", read(work("exact.ogg"))[:4] == b"OggS")

# --- Read-only and private files -----------------------------------------
# A read-only file (the attribute Wine reads from the mode) is refused, as
# oggenc refuses it; one that may be replaced keeps its mode and owner.
am_root = os.geteuid() == 0
OTHER_USER = 65534  # nobody
for name, mode in [("ro.ogg", 0o444), ("ro.wav", 0o400)]:
    write(work(name), b"read-only\n")
    os.chmod(work(name), mode)
for arguments, message in [(["encode", "a.wav", "ro.ogg"], "ro.ogg is read-only"),
                           (["decode", "b.ogg", "ro.wav"], "ro.wav is read-only"),
                           (["encode", "-o", ".", "ro.wav"], "is read-only")]:
    before = snapshot(WORK)
    status, out, err = flthost(*arguments, cwd=WORK)
    check_case(" ".join(arguments), before, status, out, err, 1, message)

KEPT = [
    # (command, output, mode, owner (None: the runner))
    (["encode", "a.wav"], "private.ogg", 0o600, OTHER_USER if am_root else None),
    (["encode", "a.wav"], "shared.ogg", 0o664, None),
    (["decode", "b.ogg"], "private.wav", 0o640, OTHER_USER if am_root else None),
    (["decode", "b.ogg"], "setgid.wav", 0o2750, None),
]
if not am_root:
    print("SKIP: replaced files keep their owner: not running as root, cannot make another's file")
for command, output, mode, owner in KEPT:
    write(work(output), b"an older file of that name\n")
    if owner is not None:
        os.chown(work(output), owner, owner)
    os.chmod(work(output), mode)
    wanted = os.stat(work(output))
    before = snapshot(WORK)
    status, out, err = flthost(*command, output, cwd=WORK)
    name = "%s over a file of mode %o" % (" ".join(command + [output]), mode)
    check_case(name, before, status, out, err, 0, "-> " + output, (output,))
    now = os.stat(work(output))
    check(name + ": mode kept", stat.S_IMODE(now.st_mode) == mode, "%o" % stat.S_IMODE(now.st_mode))
    check(name + ": owner kept", (now.st_uid, now.st_gid) == (wanted.st_uid, wanted.st_gid),
          repr((now.st_uid, now.st_gid)))
    check(name + ": the new file", read(work(output))[:4] in (b"OggS", b"RIFF"))


# --- SIGTERM and SIGHUP through the script ----------------------------------
def wait_for(condition, process, limit=60.0):
    end = time.time() + limit
    while time.time() < end:
        if condition():
            return True
        if process.poll() is not None:
            return False
        time.sleep(0.005)
    return False


def temporary_size(folder=WORK):
    sizes = [os.path.getsize(p) for p in temporary_files(folder) if os.path.exists(p)]
    return max(sizes) if sizes else -1


write(work("old.wav"), b"an older file of that name\n")
SIGNALS = [
    # (signal, sent to the whole process group (as timeout and a closing
    # terminal do) or to the script alone (kill PID), exit status)
    (signal.SIGTERM, True, 143),
    (signal.SIGHUP, True, 129),
    (signal.SIGTERM, False, 143),
    (signal.SIGHUP, False, 129),
]
for number, to_group, expected_status in SIGNALS:
    name = "%s to the %s" % (signal.Signals(number).name, "process group" if to_group else "script")
    before = snapshot(WORK)
    process, err = start_flthost("decode", "--read-size", "1", "long.ogg", "old.wav", cwd=WORK)
    reached = wait_for(lambda: temporary_size() > 100000, process)
    if to_group:
        os.killpg(process.pid, number)
    else:
        os.kill(process.pid, number)
    status = process.wait(timeout=60)
    check(name + ": reached while writing", reached)
    check_case(name, before, status, "", error_text(err), expected_status,
               "interrupted while writing old.wav; the unfinished file was removed")

# --- Temporary files of killed runs ---------------------------------------
def flthost_temporaries(folder):
    """The files in folder named as flthost names its temporary files."""
    return [os.path.join(folder, name) for name in sorted(os.listdir(folder))
            if re.fullmatch(r"\.flthost-[0-9]+-[0-9]+\.tmp", name)]



# A run killed outright (SIGKILL: nothing can clean up) leaves its temporary
# file; the next run into that folder removes it, and removes nothing else:
# not another live run's file, not names of any other pattern.
os.mkdir(work("stale"))
live, live_err = start_flthost("decode", "--read-size", "1", "long.ogg", "stale/live.wav", cwd=WORK)
live_reached = wait_for(lambda: len(flthost_temporaries(work("stale"))) == 1, live)
live_files = flthost_temporaries(work("stale"))
# Held still (alive, its file open) until the checks are done: a loaded
# machine could otherwise let it finish first.
if live_reached:
    os.killpg(live.pid, signal.SIGSTOP)
# The module holds its input for itself: the second run reads a copy.
shutil.copyfile(work("long.ogg"), work("long2.ogg"))
process, err = start_flthost("decode", "--read-size", "1", "long2.ogg", "stale/killed.wav", cwd=WORK)
killed_reached = wait_for(lambda: len(flthost_temporaries(work("stale"))) == 2, process)
time.sleep(0.2)
os.killpg(process.pid, signal.SIGKILL)
process.wait(timeout=60)
killed = [p for p in flthost_temporaries(work("stale")) if p not in live_files]
check("a killed run leaves its temporary file", killed_reached and len(killed) == 1, repr(killed))
DEAD = ".flthost-40000-7.tmp"  # a process id that no live Wine process has
write(work("stale", DEAD), b"x" * 100000)
for other in [".flthost-notes.tmp", ".flthost-12-x.tmp", "flthost-40000-1.tmp",
              ".flthost-40000-1.tmp.keep", ".FLTHOST-40000-2.TMP"]:
    write(work("stale", other), b"not flthost's\n")
before = snapshot(WORK)
status, out, err = flthost("decode", "-o", "stale", "b.ogg", cwd=WORK)
after = snapshot(WORK)
name = "a run into a folder with stale temporary files"
check(name + ": converted", status == 0 and os.path.isfile(work("stale", "b.wav")), repr((status, err)))
check(name + ": the killed run's and the dead process's files removed",
      not any(os.path.exists(p) for p in killed + [work("stale", DEAD)]))
check(name + ": the live run's file kept", live_reached and len(live_files) == 1
      and all(os.path.exists(p) for p in live_files), repr(live_files))
expected_changes = {"appeared " + os.path.join("stale", "b.wav")} | {
    "removed " + os.path.relpath(p, WORK) for p in killed + [work("stale", DEAD)]}
changes = [line for line in differences(before, after) if line not in expected_changes
           and not any(line.endswith(os.path.relpath(p, WORK)) for p in live_files)]
check(name + ": nothing else changed", not changes, repr(changes))
if live_reached:
    os.killpg(live.pid, signal.SIGCONT)
os.killpg(live.pid, signal.SIGINT)
check(name + ": the live run stops as it would have",
      live.wait(timeout=60) == 130 and "interrupted while writing stale/live.wav" in error_text(live_err),
      error_text(live_err))
check(name + ": the live run removed its own file", not any(os.path.exists(p) for p in live_files))
shutil.rmtree(work("stale"))
os.remove(work("long2.ogg"))


# --- WAV streams: RF64 placeholders and streams cut short ------------------
def rf64_of(wav):
    """The same audio as an RF64 stream of a writer that cannot seek back:
    ds64 sizes 0, RIFF and data sizes 0xFFFFFFFF (what ffmpeg -rf64 always
    writes into a pipe)."""
    at, fmt, data = 12, None, None
    while at + 8 <= len(wav):
        chunk, size = wav[at:at + 4], struct.unpack("<I", wav[at + 4:at + 8])[0]
        if chunk == b"fmt ":
            fmt = wav[at + 8:at + 8 + size]
        if chunk == b"data":
            data = wav[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    ds64 = b"ds64" + struct.pack("<I", 28) + bytes(28)
    return (b"RF64" + b"\xff" * 4 + b"WAVE" + ds64 + b"fmt " + struct.pack("<I", len(fmt)) + fmt +
            b"data" + b"\xff" * 4 + data)


a_wav = read(work("a.wav"))
a_decoded = decoded_size("b.ogg")
STREAMS = [
    # (what, bytes, frames of audio expected, warning or None)
    ("an RF64 stream with ds64 sizes 0", rf64_of(a_wav), a_decoded, None),
    ("a WAV cut short", a_wav[:len(a_wav) // 2], None, "warning: the file is truncated"),
]
if shutil.which("ffmpeg"):
    made = subprocess.run(["ffmpeg", "-v", "error", "-i", work("a.wav"), "-rf64", "always",
                           "-f", "wav", "-"], capture_output=True, check=True)
    STREAMS.append(("ffmpeg's RF64 into a pipe", made.stdout, a_decoded, None))
else:
    print("SKIP: ffmpeg's RF64 stream: ffmpeg is not installed")
for what, data, expected_size, warning in STREAMS:
    write(work("stream.wav"), data)
    for form in ("stream", "file"):
        name = "%s as a %s" % (what, form)
        before = snapshot(WORK)
        if form == "stream":
            result = subprocess.run([FLTHOST, "encode", "-", "s.ogg"], cwd=WORK, input=data,
                                    capture_output=True, env=ENV, timeout=120)
            status, out, err = (result.returncode, result.stdout.decode("utf-8", "replace"),
                                result.stderr.decode("utf-8", "replace"))
        else:
            status, out, err = flthost("encode", "stream.wav", "s.ogg", cwd=WORK)
        check_case(name, before, status, out, err, 0, "-> s.ogg", ("s.ogg",))
        size = decoded_size("s.ogg")
        if expected_size is not None:
            check(name + ": all the audio", size == expected_size, "%r of %r" % (size, expected_size))
        else:
            check(name + ": the audio that is there", size and 0 < size < a_decoded, repr(size))
        if warning is None:
            check(name + ": no warning", "warning" not in err, repr(err))
        else:
            check(name + ": says so on standard error", warning in err, repr(err))
        os.remove(work("s.ogg"))
os.remove(work("stream.wav"))


# --- Truncated and damaged Oggs -------------------------------------------
def ogg_pages(data):
    """(offset, length) of each page."""
    pages, at = [], 0
    while at + 27 <= len(data) and data[at:at + 4] == b"OggS":
        segments = data[at + 26]
        length = 27 + segments + sum(data[at + 27:at + 27 + segments])
        pages.append((at, length))
        at += length
    return pages


def ogg_crc(page):
    crc = 0
    for byte in page[:22] + b"\0\0\0\0" + page[26:]:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1) & 0xFFFFFFFF
    return crc


def with_crc(page):
    return page[:22] + struct.pack("<I", ogg_crc(page)) + page[26:]


ten = read(work("ten.ogg"))
pages = ogg_pages(ten)
middle = pages[len(pages) // 2]
last = pages[-1]
flipped = bytearray(ten)
flipped[middle[0] + middle[1] - 10] ^= 0x55
no_end = ten[:last[0]] + with_crc(ten[last[0]:last[0] + 5] + bytes([ten[last[0] + 5] & ~0x04]) +
                                  ten[last[0] + 6:last[0] + last[1]])
DAMAGED = [
    # (what, bytes, warning or None)
    ("a whole file", ten, None),
    ("a file cut inside a page", ten[:len(ten) * 6 // 10],
     "the file is truncated: it ends inside a page"),
    ("a file cut between pages", ten[:pages[len(pages) * 6 // 10][0]],
     "the file is truncated: its last page does not end the stream"),
    ("a last page without its end-of-stream flag", no_end,
     "the file is truncated: its last page does not end the stream"),
    ("a page taken out", ten[:middle[0]] + ten[middle[0] + middle[1]:],
     "the stream has holes: 1 page is missing"),
    ("a byte changed in a page", bytes(flipped), "1 page fails its checksum (damaged)"),
]
ten_size = decoded_size("ten.ogg")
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
                  "damaged.ogg: warning: " in err and warning in err, repr(err))
        if command[0] == "decode":
            check(name + ": audio delivered", os.path.getsize(work("damaged.wav")) > 100000 and
                  (warning is not None or os.path.getsize(work("damaged.wav")) > ten_size))
            os.remove(work("damaged.wav"))
os.remove(work("damaged.ogg"))

shutil.rmtree(ROOT)
failures.finish()

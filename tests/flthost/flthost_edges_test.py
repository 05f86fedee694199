#!/usr/bin/env python3
"""flthost at the edges a user reaches: names that would reach another
file than the one typed (bytes that are not UTF-8, a drive letter, a
stream, characters Windows forbids), standard input and output redirected
from or to an input, pipes by name, standard output on a terminal, and
what the messages say after an interruption. Every case runs through the
command a user types; after each, the exit status and the message are
checked and every file that was there is byte for byte as it was (but
the output the case is meant to write). For each failure that encode and
decode share, their messages are the same words."""
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flthost_support import (make_work_folder, read, write, ENV, FLTHOST, SOURCE, TIME_LIMIT, Failures, differences,
                             error_text, flthost, make_sample, snapshot, temporary_files)

failures = Failures()
check = failures.check
ROOT, WORK = make_work_folder("ovf-flthost-edges-")


def work(*parts):
    return os.path.join(WORK, *parts)


def shown(args):
    return " ".join(a.decode("utf-8", "backslashreplace") if isinstance(a, bytes) else a
                    for a in args)


def check_case(name, before, status, err, expected_status, message, written=()):
    """The status, the message on standard error, and every file as it
    was, but those in written (relative paths), which must exist."""
    check(name + ": exit status", status == expected_status,
          "%d, expected %d; %r" % (status, expected_status, err))
    check(name + ": message", message in err, "%r not in %r" % (message, err))
    after = snapshot(WORK)
    changes = [line for line in differences(before, after) if line.split(" ", 1)[1] not in written]
    check(name + ": other files unchanged", not changes, repr(changes))
    for path in written:
        check(name + ": %s written" % path, path in after)
    left = temporary_files(WORK)
    check(name + ": no temporary file left", not left, repr(left))
    for path in left:
        os.remove(path)


def run(args, stdin=None, append_to=None):
    """flthost with standard input from the file stdin and standard output
    appended to the file append_to (both relative to WORK) when given."""
    with open(work(stdin), "rb") if stdin else open(os.devnull, "rb") as source:
        if append_to is None:
            return flthost(*args, cwd=WORK, stdin=source)
        with open(work(append_to), "ab") as sink:
            return flthost(*args, cwd=WORK, stdin=source, stdout=sink)


def in_shell(command):
    """A shell command line (for <(...) and pipes), with FLTHOST for
    flthost: exit status and standard error."""
    result = subprocess.run(["bash", "-c", command.replace("FLTHOST", FLTHOST)], cwd=WORK, env=ENV,
                            capture_output=True, timeout=TIME_LIMIT)
    return result.returncode, result.stderr.decode("utf-8", "replace")


def run_on_terminal(args):
    """flthost with a terminal for its streams: exit status and all it
    wrote there."""
    pid, terminal = pty.fork()
    if pid == 0:
        os.chdir(WORK)
        os.execve(FLTHOST, [FLTHOST, *args], ENV)
    output = b""
    end = time.time() + TIME_LIMIT
    while time.time() < end:
        ready, _, _ = select.select([terminal], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(terminal, 65536)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
    _, wait_status = os.waitpid(pid, 0)
    os.close(terminal)
    return os.waitstatus_to_exitcode(wait_status), output


def wait_for(condition, process, limit=60.0):
    end = time.time() + limit
    while time.time() < end:
        if condition():
            return True
        if process.poll() is not None:
            return False
        time.sleep(0.005)
    return False


def ogg_pages(data):
    """(offset, header type flags) of each whole page."""
    pages, at = [], 0
    while at + 27 <= len(data) and data[at:at + 4] == b"OggS":
        segments = data[at + 26]
        length = 27 + segments + sum(data[at + 27:at + 27 + segments])
        if at + length > len(data):
            break
        pages.append((at, data[at + 5]))
        at += length
    return pages


make_sample(work("a.wav"), 1.0)
make_sample(work("long.wav"), 60.0, seed=2)
for source, target in [("a.wav", "b.ogg"), ("long.wav", "long.ogg")]:
    status, _, err = flthost("encode", source, target, cwd=WORK)
    assert status == 0, err
write(work("\N{REPLACEMENT CHARACTER}.wav"), b"a file whose name holds U+FFFD\n")
write(work("\N{REPLACEMENT CHARACTER}.ogg"), b"a file whose name holds U+FFFD\n")
shutil.copyfile(work("b.ogg"), work("a:b.ogg"))
shutil.copyfile(work("a.wav"), work("c:d.wav"))
shutil.copyfile(work("b.ogg"), work("same.ogg"))
shutil.copyfile(work("a.wav"), work("in.wav"))
os.mkdir(work("dir.wav"))
os.mkdir(work("dir.ogg"))
WINDOWS_WORK = "z:" + WORK.replace("/", "\\")

# --- No file lost, no wrong success ---------------------------------------
NOT_UTF8 = "the name is not valid UTF-8: the bytes that are not would each become U+FFFD"
DRIVE = "Windows reads %s as a drive: the name would be %s in the current folder of drive %s"
STREAM = "Windows reads the ':' as the start of a stream of the file %s, not as part of a name"
NO_LOSS = [
    # (arguments, standard input, standard output appended to, exit status,
    # message, files the case writes)
    (["decode", "b.ogg", b"\xfe.wav"], None, None, 1, "\N{REPLACEMENT CHARACTER}.wav: " + NOT_UTF8, ()),
    (["decode", "b.ogg", b"o\xfe.wav"], None, None, 1, NOT_UTF8, ()),
    (["encode", "a.wav", b"\xfd.ogg"], None, None, 1, NOT_UTF8, ()),
    (["encode", "a.wav", "\N{REPLACEMENT CHARACTER}.ogg"], None, None, 1, NOT_UTF8, ()),
    (["decode", "-o", b"out\xfe", "b.ogg"], None, None, 1, NOT_UTF8, ()),
    (["decode", "-", "same.ogg"], "same.ogg", None, 1, "output is the input: same.ogg", ()),
    (["decode", "/dev/stdin", "same.ogg"], "same.ogg", None, 1, "output is the input: same.ogg", ()),
    (["encode", "-", "in.wav"], "in.wav", None, 1, "output is the input: in.wav", ()),
    (["decode", "b.ogg", "-"], None, "b.ogg", 1,
     "output is the input: standard output is redirected to b.ogg", ()),
    (["decode", "-", "-"], "same.ogg", "same.ogg", 1,
     "output is the input: standard output is redirected to the file that standard input reads", ()),
    (["decode", "b.ogg", "c:d.wav"], None, None, 1, "c:d.wav: " + DRIVE % ("c:", "d.wav", "C:"), ()),
    (["decode", "b.ogg", "a:b"], None, None, 1, "a:b: " + DRIVE % ("a:", "b", "A:"), ()),
    (["decode", "-o", "z:", "b.ogg"], None, None, 1, "z:: Windows reads z: as a drive", ()),
    (["decode", "a:b.ogg", "x.wav"], None, None, 1,
     "a:b.ogg: cannot open it: " + DRIVE % ("a:", "b.ogg", "A:"), ()),
    (["encode", "c:d.wav", "x.ogg"], None, None, 1,
     "c:d.wav: cannot open it: " + DRIVE % ("c:", "d.wav", "C:"), ()),
    (["encode", "a.wav", "x.ogg:s"], None, None, 1, "x.ogg:s: " + STREAM % "x.ogg", ()),
    (["decode", "b.ogg", WINDOWS_WORK + "\\x.wav:s"], None, None, 1, STREAM % "x.wav", ()),
    # A whole Windows path typed on purpose is taken as it is.
    (["decode", "b.ogg", WINDOWS_WORK + "\\whole.wav"], None, None, 0,
     "b.ogg -> " + WINDOWS_WORK + "\\whole.wav", ("whole.wav",)),
    (["encode", WINDOWS_WORK + "\\a.wav", "z:" + WORK + "/whole.ogg"], None, None, 0, "", ("whole.ogg",)),
]
for arguments, stdin, append_to, expected_status, message, written in NO_LOSS:
    before = snapshot(WORK)
    status, out, err = run(arguments, stdin, append_to)
    check_case(shown(arguments), before, status, out + err, expected_status, message, written)

# --- Messages and habits ---------------------------------------------------
MESSAGES = [
    # (arguments, exit status, message)
    (["--module", "/bin/ls", "probe", "b.ogg"], 1,
     "flthost: cannot load filter module /bin/ls: a Linux (ELF) program or library, not a 32-bit Windows DLL"),
    (["decode", "b.ogg", "q?.wav"], 1, "flthost decode: q?.wav: Windows forbids ? in a file name"),
    (["decode", "b.ogg", "a<b.wav"], 1, "flthost decode: a<b.wav: Windows forbids < in a file name"),
    (["encode", "a.wav", "p|q.ogg"], 1, "flthost encode: p|q.ogg: Windows forbids | in a file name"),
    (["encode", "-o", "x>y", "a.wav"], 1, "flthost encode: x>y: Windows forbids > in a file name"),
    (["decode", "-o", "-", "b.ogg", "long.ogg"], 2,
     "flthost decode: -o takes a folder; standard output (-) takes a single stream: give IN.ogg -"),
    (["encode", "-o", "-", "a.wav"], 2,
     "flthost encode: -o takes a folder; standard output (-) takes a single stream: give IN.wav -"),
    (["decode", "b.ogg", "/dev/stdout"], 1,
     "flthost decode: /dev/stdout: a descriptor by name is written only as standard output, which is -"),
    (["decode", "-o", "out", "/dev/stdin"], 2,
     "flthost decode: standard input (/dev/stdin) goes with one output: /dev/stdin OUT"),
]
for arguments, expected_status, message in MESSAGES:
    before = snapshot(WORK)
    status, out, err = flthost(*arguments, cwd=WORK)
    check_case(shown(arguments), before, status, err, expected_status, message)
    check(shown(arguments) + ": the whole message", err == message + "\n", repr(err))

# Pipes by name are streams, as - is: the same bytes as from the file.
status, _, err = flthost("decode", "b.ogg", "reference.wav", cwd=WORK)
check("decode of the file", status == 0, err)
STREAMS_BY_NAME = [
    # (shell command line, the file it writes, what that file must hold)
    ("FLTHOST decode <(cat b.ogg) p1.wav", "p1.wav", read(work("reference.wav"))),
    ("FLTHOST decode /dev/stdin p2.wav < b.ogg", "p2.wav", read(work("reference.wav"))),
    ("cat b.ogg | FLTHOST decode /dev/stdin p3.wav", "p3.wav", read(work("reference.wav"))),
    ("FLTHOST decode /dev/fd/3 p4.wav 3< b.ogg", "p4.wav", read(work("reference.wav"))),
    ("FLTHOST encode <(cat a.wav) p5.ogg", "p5.ogg", None),
    ("cat a.wav | FLTHOST encode /dev/stdin p6.ogg", "p6.ogg", None),
]
for command, written, content in STREAMS_BY_NAME:
    before = snapshot(WORK)
    status, err = in_shell(command)
    check_case(command, before, status, err, 0, "", (written,))
    if content is not None:
        check(command + ": the same bytes", os.path.isfile(work(written)) and read(work(written)) == content)
    else:
        status, out, _ = flthost("info", written, cwd=WORK)
        check(command + ": a whole Ogg file", status == 0 and "decoded size: 352800 bytes" in out,
              repr(out))

# Binary audio is not written onto a terminal unless forced, as
# compressors refuse it. Under Wine the terminal shows what Wine's console
# drew of the bytes, and under heavy load it now and then leaves out the
# first row: a stream written is told by how much arrived (every byte
# becomes at least one), not by the magic at its start.
DECODED_BYTES = 352800  # b.ogg: 1 s of stereo floats at 44.1 kHz
REFUSAL_BYTES = 1000  # the refusal's line, wrapped, with room to spare
for arguments, expected_status, stream_bytes in [
        (["decode", "b.ogg", "-"], 2, 0), (["encode", "a.wav", "-"], 2, 0),
        (["decode", "-f", "b.ogg", "-"], 0, DECODED_BYTES),
        (["encode", "--force", "a.wav", "-"], 0, os.path.getsize(work("b.ogg")))]:
    before = snapshot(WORK)
    status, output = run_on_terminal(arguments)
    name = "%s on a terminal" % shown(arguments)
    text = output.decode("utf-8", "replace")
    if expected_status == 2:
        # The terminal wraps the line at its width.
        check_case(name, before, status, re.sub(r"[\r\n]", "", text), 2,
                   "standard output is a terminal: the audio stream is not written there "
                   "(redirect it to a file or a program, or give -f to write it all the same)")
        check(name + ": no audio written", b"RIFF" not in output and b"OggS" not in output
              and len(output) < REFUSAL_BYTES, "%d bytes" % len(output))
    else:
        check_case(name, before, status, "", 0, "")
        check(name + ": the audio written", len(output) >= stream_bytes,
              "%d bytes on the terminal, %d in the stream" % (len(output), stream_bytes))

# --- The messages encode and decode share ----------------------------------
def same_words(text):
    """A message with the command and the extensions named alike."""
    text = text.replace("flthost encode", "flthost COMMAND").replace("flthost decode", "flthost COMMAND")
    return re.sub(r"\.(ogg|wav)\b", ".EXT", text)


shutil.copyfile(work("a.wav"), work("src.wav"))
shutil.copyfile(work("b.ogg"), work("src.ogg"))
SHARED = [
    # (encode's arguments, decode's arguments): the same failure, with
    # src.wav and src.ogg for the inputs and names of their extension
    (["src.wav", b"\xfe.ogg"], ["src.ogg", b"\xfe.wav"]),
    (["src.wav", "c:d.ogg"], ["src.ogg", "c:d.wav"]),
    (["src.wav", "x.ogg:s"], ["src.ogg", "x.wav:s"]),
    (["src.wav", "q?.ogg"], ["src.ogg", "q?.wav"]),
    (["src.wav", "a<b.ogg"], ["src.ogg", "a<b.wav"]),
    (["src.wav", "dir.ogg"], ["src.ogg", "dir.wav"]),
    (["src.wav", "nul.ogg"], ["src.ogg", "nul.wav"]),
    (["src.wav", "nowhere/x.ogg"], ["src.ogg", "nowhere/x.wav"]),
    (["src.wav", "src.wav"], ["src.ogg", "src.ogg"]),
    (["src.wav", "/dev/stdout"], ["src.ogg", "/dev/stdout"]),
    (["-o", "-", "src.wav"], ["-o", "-", "src.ogg"]),
    (["-o", b"out\xfe", "src.wav"], ["-o", b"out\xfe", "src.ogg"]),
    (["missing.wav", "x.ogg"], ["missing.ogg", "x.wav"]),
    (["a:b.wav", "x.ogg"], ["a:b.ogg", "x.wav"]),
    (["q?.wav", "x.ogg"], ["q?.ogg", "x.wav"]),
    (["dir.wav", "x.ogg"], ["dir.ogg", "x.wav"]),
]
for encode_args, decode_args in SHARED:
    before = snapshot(WORK)
    encode_status, _, encode_err = flthost("encode", *encode_args, cwd=WORK)
    decode_status, _, decode_err = flthost("decode", *decode_args, cwd=WORK)
    name = "encode %s and decode %s" % (shown(encode_args), shown(decode_args))
    check(name + ": say the same", encode_err and same_words(encode_err) == same_words(decode_err),
          "%r / %r" % (encode_err, decode_err))
    check(name + ": the same status", encode_status == decode_status != 0,
          "%d / %d" % (encode_status, decode_status))
    check(name + ": files unchanged", not differences(before, snapshot(WORK)))

# --- Interruptions: what the messages say is true --------------------------
# SIGTERM on an Ogg stream to standard output: the file that takes the
# stream stays (it is the user's), so the message says the stream is
# incomplete, and the stream ends where it was cut, without the
# end-of-stream page that would make it look whole.
with open(work("cut.ogg"), "wb") as sink:
    process = subprocess.Popen([FLTHOST, "encode", "long.wav", "-"], cwd=WORK, stdin=subprocess.DEVNULL,
                               stdout=sink, stderr=subprocess.PIPE, env=ENV, start_new_session=True)
    reached = wait_for(lambda: os.path.getsize(work("cut.ogg")) > 100000, process)
    os.kill(process.pid, signal.SIGTERM)
    _, err = process.communicate(timeout=TIME_LIMIT)
err = err.decode("utf-8", "replace")
name = "SIGTERM on encode long.wav - > cut.ogg"
check(name + ": reached while writing", reached)
check(name + ": exit status", process.returncode == 143, "%d %r" % (process.returncode, err))
check(name + ": says the stream is incomplete",
      "flthost encode: interrupted; the stream on standard output is incomplete (it stops where it was cut)"
      in err and "removed" not in err, repr(err))
cut = read(work("cut.ogg"))
pages = ogg_pages(cut)
check(name + ": the stream is cut", pages and len(cut) < len(read(work("long.ogg"))))
check(name + ": no page ends the stream", pages and not any(flags & 4 for _, flags in pages),
      repr(pages[-1:]))
status, _, err = flthost("decode", "cut.ogg", "cut.wav", cwd=WORK)
check(name + ": a decode of it says it is truncated", status == 0 and "truncated" in err, repr(err))
for path in ("cut.ogg", "cut.wav"):
    os.remove(work(path))

# Ctrl-C in a batch after a finished file has replaced an older one: the
# summary says so instead of "no existing file was changed".
os.mkdir(work("batch"))
write(work("batch", "a.ogg"), b"an older file of that name\n")
inputs = ["a.wav"] + ["long%d.wav" % i for i in range(3)]
for path in inputs[1:]:
    shutil.copyfile(work("long.wav"), work(path))
process = subprocess.Popen([FLTHOST, "encode", "-j", "1", "-o", "batch", *inputs], cwd=WORK,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, env=ENV, start_new_session=True)
replaced = wait_for(lambda: read(work("batch", "a.ogg"))[:4] == b"OggS", process)
os.killpg(process.pid, signal.SIGINT)
_, err = process.communicate(timeout=TIME_LIMIT)
err = err.decode("utf-8", "replace")
name = "Ctrl-C in a batch after a replacement"
check(name + ": reached after the first file", replaced)
check(name + ": exit status", process.returncode == 130, "%d %r" % (process.returncode, err))
check(name + ": the summary names the replaced file",
      re.search(r"interrupted: 1 file\(s\) finished, [01] stopped and removed, (1 stopped before writing anything, )?"
                r"[0-9] not started; "
                r"1 existing file was replaced by finished output, no other was changed\n$", err)
      is not None and "no existing file was changed" not in err, repr(err))
check(name + ": no temporary file left", not temporary_files(WORK))
shutil.rmtree(work("batch"))

# probe - and info - copy standard input only as far as the answer needs:
# a stream with no Ogg page where the module's probe looks ends after
# that window (cat /dev/zero never ends), and an interruption stops the
# copy at once, even while the stream sends nothing, and removes it.
PREFIX = os.environ.get("OVF_WINEPREFIX", os.path.join(SOURCE, "build", "wineprefix"))


def spool_files():
    found = set()
    for folder, _, files in os.walk(os.path.join(PREFIX, "drive_c", "users")):
        found |= {os.path.join(folder, f) for f in files if re.fullmatch(r"flt[0-9A-Fa-f]+\.tmp", f)}
    return found


def copies_left_behind(before):
    """The copies made since before that stay. The folder is the prefix's,
    shared with every test that runs flthost on a stream at the same time:
    a copy of theirs is there for a moment, one left behind for good."""
    left = spool_files() - before
    deadline = time.time() + 30
    while left and time.time() < deadline:
        time.sleep(0.5)
        left &= spool_files()
    return left


spools_before = spool_files()
for command, message in [("probe", "-: refused (not an Ogg file)"),
                         ("info", "-: cannot be opened (not an Ogg file)")]:
    result = subprocess.run(["bash", "-c", "cat /dev/zero | %s %s - 2>&1" % (FLTHOST, command)],
                            cwd=WORK, env=ENV, capture_output=True, timeout=TIME_LIMIT)
    out = result.stdout.decode("utf-8", "replace")
    check("cat /dev/zero | flthost %s -: ends, refused" % command,
          result.returncode == 1 and message in out, repr((result.returncode, out)))

for command in ("probe", "info"):
    for what, endless in [("an Ogg stream followed by zeros", True), ("a stream that stalls", False)]:
        process = subprocess.Popen([FLTHOST, command, "-"], cwd=WORK, stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=ENV,
                                   start_new_session=True)
        process.stdin.write(read(work("long.ogg")))
        zeros = bytes(1 << 20)
        deadline = time.time() + 1.5
        while time.time() < deadline:
            if endless:
                try:
                    process.stdin.write(zeros)
                except BrokenPipeError:
                    break
            else:
                time.sleep(0.05)
        stopped_at = time.time()
        os.kill(process.pid, signal.SIGTERM)
        # Standard input stays open (no end of the stream) until it has
        # stopped or the time is up.
        try:
            status = process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            status = -1
        took = time.time() - stopped_at
        try:
            process.stdin.close()
        except BrokenPipeError:
            pass
        process.wait(timeout=TIME_LIMIT)
        err = process.stderr.read().decode("utf-8", "replace")
        name = "SIGTERM on %s - reading %s" % (command, what)
        check(name + ": stops", status == 143 and took < 10, "%d after %.1f s; %r" % (status, took, err))
        check(name + ": says so", "flthost %s: standard input: interrupted while copying it to a "
              "temporary file; the copy was removed" % command in err, repr(err))
left = copies_left_behind(spools_before)
check("the copies of standard input are removed", not left, repr(left))

# probe and info read a stream by any name as they read -: through one
# copy per stream (standard input by all its names is one), never by
# name (Wine's server would open such a name in its own process).
os.mkfifo(work("fifo.ogg"))
status, _, err = flthost("info", "b.ogg", cwd=WORK)
INFO_LINES = [line for line in _.split("\n")[1:] if line]
check("info of the file", status == 0 and INFO_LINES, err)
STREAM_NAMES = [
    # (shell command line, the names the lines begin with)
    ("FLTHOST COMMAND <(cat b.ogg)", ["/dev/fd/63"]),
    ("FLTHOST COMMAND /dev/fd/3 3< b.ogg", ["/dev/fd/3"]),
    ("FLTHOST COMMAND /dev/stdin - /dev/fd/0 < b.ogg", ["/dev/stdin", "-", "/dev/fd/0"]),
    ("cat b.ogg | FLTHOST COMMAND - /dev/stdin", ["-", "/dev/stdin"]),
    ("(cat b.ogg > fifo.ogg &); FLTHOST COMMAND fifo.ogg", ["fifo.ogg"]),
]
for command_line, names in STREAM_NAMES:
    for command in ("probe", "info"):
        line = command_line.replace("COMMAND", command)
        before = snapshot(WORK)
        result = subprocess.run(["bash", "-c", line.replace("FLTHOST", FLTHOST)], cwd=WORK, env=ENV,
                                capture_output=True, timeout=TIME_LIMIT)
        out = result.stdout.decode("utf-8", "replace")
        err = result.stderr.decode("utf-8", "replace")
        check_case(line, before, result.returncode, err, 0, "")
        if command == "probe":
            expected = "".join("%s: Ogg Vorbis\n" % name for name in names)
        else:
            expected = "".join("%s\n%s\n" % (name, "\n".join(INFO_LINES)) for name in names)
        check(line + ": as for the file", out == expected and err == "", repr((out, err)))
os.remove(work("fifo.ogg"))
left = copies_left_behind(spools_before)
check("the copies of streams by name are removed", not left, repr(left))

# An interruption while a stream is copied stops the run: the files after
# it are not read.
for command, done_word in [("probe", "answered"), ("info", "described")]:
    process = subprocess.Popen([FLTHOST, command, "-", "b.ogg"], cwd=WORK, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV,
                               start_new_session=True)
    process.stdin.write(read(work("b.ogg"))[:3000])
    process.stdin.flush()
    time.sleep(1.5)
    os.kill(process.pid, signal.SIGTERM)
    try:
        status = process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        status = -1
    process.stdin.close()
    process.wait(timeout=TIME_LIMIT)
    out = process.stdout.read().decode("utf-8", "replace")
    err = process.stderr.read().decode("utf-8", "replace")
    name = "SIGTERM on %s - b.ogg while standard input stalls" % command
    check(name + ": stops", status == 143, "%d %r" % (status, err))
    check(name + ": b.ogg is not read", "b.ogg" not in out + err.replace("- b.ogg", ""), repr((out, err)))
    check(name + ": says so", err == "flthost %s: standard input: interrupted while copying it to a temporary "
          "file; the copy was removed\nflthost %s: interrupted: 0 of 2 file(s) %s\n"
          % (command, command, done_word), repr(err))
left = copies_left_behind(spools_before)
check("the copies of interrupted streams are removed", not left, repr(left))

# decode - OUT with a standard input that stalls: an interruption ends it
# at once, whether the module waits for the stream's first bytes or for
# more of it, and leaves no output (the file of that name is as it was).
write(work("stalled.wav"), b"an older file of that name\n")
STALLS = [
    # (what standard input sends before it stalls, the message)
    (b"", "flthost decode: interrupted while reading standard input; nothing was written"),
    (read(work("long.ogg"))[:30000],
     "flthost decode: interrupted while writing stalled.wav; the unfinished file was removed"),
]
for sent, message in STALLS:
    before = snapshot(WORK)
    process = subprocess.Popen([FLTHOST, "decode", "-", "stalled.wav"], cwd=WORK, stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=ENV,
                               start_new_session=True)
    process.stdin.write(sent)
    process.stdin.flush()
    time.sleep(2)
    stopped_at = time.time()
    os.kill(process.pid, signal.SIGTERM)
    # Standard input stays open until the process has stopped or the time is up.
    try:
        status = process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        status = -1
    took = time.time() - stopped_at
    process.stdin.close()
    process.wait(timeout=TIME_LIMIT)
    err = process.stderr.read().decode("utf-8", "replace")
    name = "SIGTERM on decode - stalled.wav after %d bytes" % len(sent)
    check(name + ": stops at once", status == 143 and took < 5, "%d after %.1f s; %r" % (status, took, err))
    check_case(name, before, status, err, 143, message)

# encode - OUT with a WAV stream that stalls: the same, and no warning
# that the stream is truncated (it was cut by the interruption, it did not
# end short). A run stopped before its output was begun says in its
# summary that nothing was written.
write(work("stalled.ogg"), b"an older file of that name\n")
UNWRITTEN_SUMMARY = ("interrupted: 0 file(s) finished, 0 stopped and removed, 1 stopped before writing "
                     "anything, 0 not started; no existing file was changed")
ENCODE_STALLS = [
    # (what standard input sends before it stalls, the messages)
    (b"", ["flthost encode: interrupted while reading standard input; nothing was written\n",
           "flthost encode: " + UNWRITTEN_SUMMARY + "\n"]),
    (read(work("long.wav"))[:30], ["flthost encode: interrupted while reading standard input; nothing was written\n"]),
    (read(work("long.wav"))[:300000],
     ["flthost encode: interrupted while writing stalled.ogg; the unfinished file was removed\n",
      "flthost encode: interrupted: 0 file(s) finished, 1 stopped and removed, 0 not started; "
      "no existing file was changed\n"]),
]
for sent, messages in ENCODE_STALLS:
    before = snapshot(WORK)
    process = subprocess.Popen([FLTHOST, "encode", "-", "stalled.ogg"], cwd=WORK, stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=ENV,
                               start_new_session=True)
    process.stdin.write(sent)
    process.stdin.flush()
    time.sleep(2)
    stopped_at = time.time()
    os.kill(process.pid, signal.SIGTERM)
    try:
        status = process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        status = -1
    took = time.time() - stopped_at
    process.stdin.close()
    process.wait(timeout=TIME_LIMIT)
    err = process.stderr.read().decode("utf-8", "replace")
    name = "SIGTERM on encode - stalled.ogg after %d bytes" % len(sent)
    check(name + ": stops at once", status == 143 and took < 5, "%d after %.1f s; %r" % (status, took, err))
    for message in messages:
        check_case(name, before, status, err, 143, message)
    check(name + ": no truncation warning", "warning" not in err, repr(err))

# Ctrl-C on a pipeline ends the program that feeds flthost too, so the
# stream ends as the interruption comes: that is a cut, not a truncated
# file.
for command, target in [("encode", "stalled.ogg"), ("decode", "stalled.wav")]:
    source = "long.wav" if command == "encode" else "long.ogg"
    before = snapshot(WORK)
    process = subprocess.Popen(["bash", "-c", "(head -c 300000 %s; sleep 60) | %s %s - %s"
                                % (source, FLTHOST, command, target)],
                               cwd=WORK, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, env=ENV, start_new_session=True)
    time.sleep(3)
    os.killpg(process.pid, signal.SIGINT)
    try:
        _, err = process.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        _, err = process.communicate()
    err = err.decode("utf-8", "replace")
    name = "Ctrl-C on (head -c 300000 %s; sleep 60) | flthost %s - %s" % (source, command, target)
    check_case(name, before, process.returncode, err, 130,
               "flthost %s: interrupted while writing %s; the unfinished file was removed\n" % (command, target))
    check(name + ": no truncation warning", "warning" not in err, repr(err))
for path in ("stalled.ogg", "stalled.wav"):
    os.remove(work(path))

# /dev/fd/N for a descriptor the caller never opened reaches none of
# Wine's own descriptors (its server's socket and pipes, its current
# folder) in the Wine process: every command refuses it with the same
# words, before anything is read or written. The test runs flthost with
# descriptors 0 to 2 only; one the command line opens is read.
NOT_GIVEN = ("cannot open it: flthost was not given descriptor %d (a /dev/fd/N name reads a descriptor "
             "that the command line opened, as a shell's <(...) or N< FILE does)")
for descriptor in (3, 4, 5, 6, 7, 9, 12, 200):
    name = "/dev/fd/%d" % descriptor
    for arguments in (["probe", name], ["info", name], ["decode", name, "x.wav"], ["encode", name, "x.ogg"]):
        before = snapshot(WORK)
        status, out, err = flthost(*arguments, cwd=WORK)
        expected = "flthost %s: %s: %s\n" % (arguments[0], name, NOT_GIVEN % descriptor)
        check_case(shown(arguments), before, status, err, 1, expected)
        check(shown(arguments) + ": the whole message", out == "" and err == expected, repr((out, err)))
for command_line, written in [("FLTHOST probe /dev/fd/5 5< b.ogg", None),
                              ("FLTHOST decode /dev/fd/9 given.wav 9< b.ogg", "given.wav"),
                              ("FLTHOST encode /proc/self/fd/7 given.ogg 7< a.wav", "given.ogg")]:
    before = snapshot(WORK)
    status, err = in_shell(command_line)
    check_case(command_line, before, status, err, 0, "", (written,) if written else ())
    check(command_line + ": no message", err == "", repr(err))
if os.path.exists(work("given.wav")):
    check("decode of a given descriptor: the same bytes", read(work("given.wav")) == read(work("reference.wav")))
for path in ("given.wav", "given.ogg"):
    if os.path.exists(work(path)):
        os.remove(work(path))

shutil.rmtree(ROOT)
failures.finish()

#!/usr/bin/env python3
"""flthost never costs the user a file. Each case below (every one of them
destroyed or corrupted data once) leaves the input and every file that was
there byte for byte as it was, leaves no temporary file behind, and exits
with the right status and message: an output that is the input (by name,
by link, by letter case, through -o), devices and other non-files as
outputs, two inputs decoded into one file, places that cannot be written,
a full disk, and Ctrl-C at several points of single and batch runs."""
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flthost_support import (Failures, differences, error_text, flthost, make_sample, snapshot,
                             start_flthost, temporary_files, FLTHOST, ENV)

failures = Failures()
check = failures.check
ROOT = tempfile.mkdtemp(prefix="ovf-flthost-safety-")
WORK = os.path.join(ROOT, "work")
os.mkdir(WORK)
mounts = []


def work(*parts):
    return os.path.join(WORK, *parts)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


# --- The files around the conversions -------------------------------------
make_sample(work("a.wav"), 1.0)
make_sample(work("long.wav"), 60.0, seed=2)
status, _, err = flthost("encode", "a.wav", "b.ogg", cwd=WORK)
assert status == 0, err
status, _, err = flthost("encode", "long.wav", "long.ogg", cwd=WORK)
assert status == 0, err
os.symlink("a.wav", work("sym.wav"))
os.link(work("a.wav"), work("hard.wav"))
os.symlink("b.ogg", work("sym.ogg"))
os.link(work("b.ogg"), work("hard.ogg"))
for folder in ("same", "same2", "d1", "d2", "dir.ogg", "dir.wav"):
    os.mkdir(work(folder))
shutil.copyfile(work("a.wav"), work("same", "x.ogg"))     # a WAV file named like its output
shutil.copyfile(work("b.ogg"), work("same2", "y.wav"))    # an Ogg file named like its output
shutil.copyfile(work("b.ogg"), work("d1", "x.ogg"))
shutil.copyfile(work("b.ogg"), work("d2", "x.ogg"))
shutil.copyfile(work("b.ogg"), work("d2", "X.ogg"))
write(work("old.ogg"), b"an older file of that name\n")
write(work("old.wav"), b"an older file of that name\n")
os.mkfifo(work("fifo.ogg"))
try:
    os.mknod(work("null.ogg"), 0o666 | 0o020000, os.makedev(1, 3))  # what /dev/null is
    have_device_node = True
except OSError as error:
    have_device_node = False
    print("SKIP: a device node as output: cannot make one here (%s)" % error)


def check_untouched(name, before, status, err, expected_status, message):
    """The status, the message, and a folder exactly as it was."""
    check(name + ": exit status", status == expected_status,
          "%d, expected %d; %r" % (status, expected_status, err))
    check(name + ": message", message in err, "%r not in %r" % (message, err))
    changes = differences(before, snapshot(WORK))
    check(name + ": files unchanged", not changes, repr(changes))
    left = temporary_files(ROOT)
    check(name + ": no temporary file left", not left, repr(left))
    for path in left:
        os.remove(path)


# --- Refused before anything is written ------------------------------------
DEVICES = ["nul.ogg", "NUL", "aux.ogg", "con.ogg", "prn", "com1.ogg", "lpt1.ogg",
           os.path.join("d1", "nul.ogg")]
REFUSED = [
    # (arguments, exit status, message)
    (["encode", "a.wav", "a.wav"], 1, "output is the input: a.wav"),
    (["encode", "a.wav", "sym.wav"], 1, "output is the input: sym.wav"),
    (["encode", "a.wav", "hard.wav"], 1, "output is the input: hard.wav"),
    (["encode", "a.wav", "A.WAV"], 1, "output is the input: A.WAV"),
    (["encode", "-o", "same", "same/x.ogg"], 1, "output is the input: same/x.ogg"),
    (["encode", "-o", "same", "a.wav", "same/x.ogg"], 1, "output is the input: same/x.ogg"),
    (["decode", "b.ogg", "b.ogg"], 1, "output is the input: b.ogg"),
    (["decode", "b.ogg", "sym.ogg"], 1, "output is the input: sym.ogg"),
    (["decode", "b.ogg", "hard.ogg"], 1, "output is the input: hard.ogg"),
    (["decode", "b.ogg", "B.OGG"], 1, "output is the input: B.OGG"),
    (["decode", "-o", "same2", "same2/y.wav"], 1, "output is the input: same2/y.wav"),
    (["decode", "-j", "2", "-o", "out", "d1/x.ogg", "d2/x.ogg"], 2,
     "d1/x.ogg and d2/x.ogg would both be written to out/x.wav"),
    (["decode", "-j", "2", "-o", "out", "d1/x.ogg", "d2/X.ogg"], 2,
     "d1/x.ogg and d2/X.ogg would both be written to out/X.wav"),
    (["encode", "-o", "out", "d1/x.ogg", "d2/X.ogg"], 2, "would both be written to out/X.ogg"),
    (["encode", "a.wav", "fifo.ogg"], 1, "fifo.ogg is not a regular file"),
    (["decode", "b.ogg", "fifo.ogg"], 1, "fifo.ogg is not a regular file"),
    (["encode", "a.wav", "dir.ogg"], 1, "dir.ogg is a folder"),
    (["decode", "b.ogg", "dir.wav"], 1, "dir.wav is a folder"),
    (["encode", "a.wav", "nowhere/x.ogg"], 1, "no such folder: nowhere"),
    (["decode", "b.ogg", "nowhere/x.wav"], 1, "no such folder: nowhere"),
    (["encode", "missing.wav", "x.ogg"], 1, "missing.wav: cannot open it: no such file"),
    (["decode", "missing.ogg", "x.wav"], 1, "missing.ogg: cannot open it: no such file"),
    (["encode", "dir.wav", "x.ogg"], 1, "dir.wav: cannot open it: it is a folder"),
    (["decode", "dir.ogg", "x.wav"], 1, "dir.ogg: cannot open it: it is a folder"),
] + [(["encode", "a.wav", name], 1, name + " is a device, not a file") for name in DEVICES] + [
    (["decode", "b.ogg", "nul.wav"], 1, "nul.wav is a device, not a file"),
    (["decode", "b.ogg", "com1.wav"], 1, "com1.wav is a device, not a file"),
]
if have_device_node:
    REFUSED.append((["encode", "a.wav", "null.ogg"], 1, "null.ogg is not a regular file"))

for arguments, expected_status, message in REFUSED:
    before = snapshot(WORK)
    status, _, err = flthost(*arguments, cwd=WORK)
    check_untouched(" ".join(arguments), before, status, err, expected_status, message)


# --- Places that cannot take the file -------------------------------------
def mount_tmpfs(name, options):
    """A small tmpfs of our own under ROOT, or None where mounting is not
    allowed (then the case says it is skipped)."""
    path = os.path.join(ROOT, name)
    os.mkdir(path)
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path],
                            capture_output=True, text=True)
    if result.returncode != 0:
        print("SKIP: %s: cannot mount a tmpfs here (%s)" % (name, result.stderr.strip()))
        return None
    mounts.append(path)
    return path


def run_against(folder, arguments, expected_status, message):
    before = snapshot(folder)
    status, _, err = flthost(*arguments, cwd=WORK)
    name = " ".join(arguments)
    check(name + ": exit status", status == expected_status, "%d; %r" % (status, err))
    check(name + ": message", message in err, repr(err))
    check(name + ": files unchanged", not differences(before, snapshot(folder)),
          repr(differences(before, snapshot(folder))))
    check(name + ": no temporary file left", not temporary_files(folder))


try:
    full = mount_tmpfs("full", "size=600k")
    if full is not None:
        write(os.path.join(full, "old.ogg"), b"the only copy\n")
        write(os.path.join(full, "old.wav"), b"the only copy\n")
        # 60 s: about 830 KB of Ogg, 21 MB of WAV; the disk holds 600 KB.
        run_against(full, ["encode", "long.wav", "../full/old.ogg"], 1,
                    "writing the file failed: the disk is full")
        run_against(full, ["decode", "long.ogg", "../full/old.wav"], 1,
                    "the disk is full; nothing was saved")
        run_against(full, ["decode", "-o", "../full", "long.ogg"], 1, "the disk is full")

    read_only = mount_tmpfs("read-only", "size=1m")
    if read_only is not None:
        write(os.path.join(read_only, "old.ogg"), b"the only copy\n")
        subprocess.check_call(["mount", "-o", "remount,ro", read_only])
        run_against(read_only, ["encode", "a.wav", "../read-only/new.ogg"], 1,
                    "cannot create a file in ../read-only: the place is read-only")
        run_against(read_only, ["encode", "a.wav", "../read-only/old.ogg"], 1,
                    "the place is read-only")
        run_against(read_only, ["decode", "b.ogg", "../read-only/new.wav"], 1,
                    "the place is read-only")
finally:
    for path in mounts:
        subprocess.call(["umount", path])


# --- Ctrl-C ---------------------------------------------------------------
def wait_for(condition, process, limit=60.0):
    """Polls condition until it holds; False if the process ended first."""
    end = time.time() + limit
    while time.time() < end:
        if condition():
            return True
        if process.poll() is not None:
            return False
        time.sleep(0.005)
    return False


def interrupt(process):
    """SIGINT to the process group, as Ctrl-C on a shell sends it."""
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGINT)


def temporary_size():
    sizes = [os.path.getsize(path) for path in temporary_files(WORK) if os.path.exists(path)]
    return max(sizes) if sizes else -1


def decoded_size(path):
    status, out, _ = flthost("info", path, cwd=WORK)
    for line in out.splitlines():
        if line.startswith("  decoded size:"):
            return line.split()[2]
    return None


LONG_DECODED_SIZE = decoded_size("long.ogg")
# What a decoded stereo float WAV holds before its samples: RIFF header 12,
# JUNK (the ds64 placeholder) 36, fmt 26, fact 12, data chunk header 8.
WAV_HEADER_BYTES = 94
AT_START = ("as soon as its temporary file exists", lambda: temporary_size() >= 0)
HALF_WAY_OGG = ("half way", lambda: temporary_size() >= 400000)
HALF_WAY_WAV = ("half way", lambda: temporary_size() >= 5000000)

for arguments, (point, condition) in [
        (["encode", "long.wav", "old.ogg"], AT_START),
        (["encode", "long.wav", "old.ogg"], HALF_WAY_OGG),
        (["decode", "--read-size", "1", "long.ogg", "old.wav"], AT_START),
        (["decode", "--read-size", "1", "long.ogg", "old.wav"], HALF_WAY_WAV)]:
    name = "Ctrl-C %s of %s" % (point, " ".join(arguments))
    before = snapshot(WORK)
    process, err = start_flthost(*arguments, cwd=WORK)
    reached = wait_for(condition, process)
    interrupt(process)
    status = process.wait(timeout=60)
    check(name + ": reached before the end", reached)
    check_untouched(name, before, status, error_text(err), 130,
                    "interrupted while writing old.")


def check_batch(name, folder, before, status, err, outputs, old_output):
    """A batch stopped part way: 130, nothing half-written left, the files
    that were finished complete, the file that was there intact."""
    check(name + ": exit status", status == 130, "%d; %r" % (status, err))
    check(name + ": says it was interrupted", "interrupted:" in err, repr(err))
    check(name + ": no temporary file left", not temporary_files(WORK))
    new = [path for path in outputs if path != old_output]
    finished = [path for path in new if os.path.exists(work(folder, path))]
    check(name + ": some finished, some not", 0 < len(finished) < len(new), repr(finished))
    for path in finished:
        if path.endswith(".ogg"):
            check(name + ": %s is complete" % path,
                  decoded_size(os.path.join(folder, path)) == LONG_DECODED_SIZE)
        else:
            check(name + ": %s is complete" % path,
                  os.path.getsize(work(folder, path)) == WAV_HEADER_BYTES + int(LONG_DECODED_SIZE))
    after = snapshot(WORK)
    check(name + ": the file that was there is intact",
          before[os.path.join(folder, old_output)] == after[os.path.join(folder, old_output)])
    check(name + ": the inputs are intact",
          all(before[k] == after[k] for k in before if not k.startswith(folder)))


for command, source, extension, extra in [("encode", "long.wav", ".ogg", []),
                                          ("decode", "long.ogg", ".wav", ["--read-size", "1"])]:
    folder = "batch-" + command
    os.mkdir(work(folder))
    inputs = []
    for i in range(5):
        inputs.append(os.path.join(folder, "in%d%s" % (i, os.path.splitext(source)[1])))
        shutil.copyfile(work(source), work(inputs[-1]))
    outputs = ["in%d%s" % (i, extension) for i in range(5)]
    write(work(folder, outputs[-1]), b"an older file of that name\n")
    before = snapshot(WORK)
    process, err = start_flthost(command, *extra, "-j", "2", "-o", folder, *inputs, cwd=WORK)
    first_done = lambda: any(os.path.exists(work(folder, path)) for path in outputs[:-1])
    reached = wait_for(first_done, process)
    interrupt(process)
    status = process.wait(timeout=60)
    name = "Ctrl-C after the first file of %s -j 2" % command
    check(name + ": reached before the end", reached)
    check_batch(name, folder, before, status, error_text(err), outputs, outputs[-1])


# Ctrl-C typed on a terminal: Wine's console turns it into a console
# control event.
def run_on_terminal(arguments, condition):
    pid, terminal = pty.fork()
    if pid == 0:
        os.chdir(WORK)
        os.execve(FLTHOST, [FLTHOST, *arguments], ENV)
    output = b""
    end = time.time() + 60
    typed = False
    while time.time() < end:
        ready, _, _ = select.select([terminal], [], [], 0.005)
        if ready:
            try:
                output += os.read(terminal, 65536)
            except OSError:
                break
        if not typed and condition():
            os.write(terminal, b"\x03")
            typed = True
    _, wait_status = os.waitpid(pid, 0)
    os.close(terminal)
    return os.waitstatus_to_exitcode(wait_status), output.decode("utf-8", "replace"), typed


before = snapshot(WORK)
status, output, typed = run_on_terminal(["encode", "long.wav", "old.ogg"], HALF_WAY_OGG[1])
check("Ctrl-C typed on a terminal: typed while the file was written", typed)
check_untouched("Ctrl-C typed on a terminal", before, status, output.replace("\x1b[K", ""), 130,
                "interrupted")

# Ctrl-C while the input still flows in through a pipe.
before = snapshot(WORK)
err = tempfile.TemporaryFile()
process = subprocess.Popen([FLTHOST, "encode", "-", "old.ogg"], cwd=WORK, stdin=subprocess.PIPE,
                           stdout=subprocess.DEVNULL, stderr=err, env=ENV, start_new_session=True)
with open(work("long.wav"), "rb") as f:
    wav = f.read()
try:
    process.stdin.write(wav[:len(wav) // 2])
    process.stdin.flush()
except BrokenPipeError:
    pass  # it has stopped reading: the checks below say why
reached = wait_for(lambda: temporary_size() > 0, process)
interrupt(process)
time.sleep(0.2)
try:
    process.stdin.close()
except BrokenPipeError:
    pass
status = process.wait(timeout=60)
check("Ctrl-C while reading a pipe: reached", reached)
check_untouched("Ctrl-C while reading a pipe", before, status, error_text(err), 130, "interrupted")


# --- A file held open by another program -----------------------------------
# A running encode holds its input shared with readers only: replacing it
# must be refused up front, not fail at the end.
before = snapshot(WORK)
process, err = start_flthost("encode", "long.wav", "old.ogg", cwd=WORK)
holding = wait_for(lambda: temporary_size() >= 0, process)
# Held still while the other command runs: a loaded machine could
# otherwise let it finish first.
if holding:
    os.killpg(process.pid, signal.SIGSTOP)
status, _, message = flthost("encode", "a.wav", "long.wav", cwd=WORK)
still_holding = process.poll() is None
if holding:
    os.killpg(process.pid, signal.SIGCONT)
interrupt(process)
if process.wait(timeout=60) == 0:
    # It was past its last block when Ctrl-C came, and saved its own output
    # as it should: only that one file may differ.
    before["old.ogg"] = snapshot(WORK)["old.ogg"]
check("a file in use: the other program was still running", holding and still_holding)
check_untouched("a file in use", before, status, message, 1, "long.wav is in use by another program")

# --- Standard input and output --------------------------------------------
# A WAV stream through pipes both ways: decode to a pipe writes the header
# of an unknown length, and encode from a pipe reads such a stream to its
# end. The report lines go to standard error, away from the audio.
decoded = subprocess.run([FLTHOST, "decode", "long.ogg", "-"], cwd=WORK, stdin=subprocess.DEVNULL,
                         capture_output=True, env=ENV, timeout=120)
check("decode to a pipe", decoded.returncode == 0, repr(decoded.stderr))
check("decode to a pipe: the header of an unknown length",
      decoded.stdout[:8] == b"RIFF\xff\xff\xff\xff" and decoded.stdout[-int(LONG_DECODED_SIZE) - 4:
                                                         -int(LONG_DECODED_SIZE)] == b"\xff" * 4)
check("decode to a pipe: all the audio", len(decoded.stdout) == WAV_HEADER_BYTES + int(LONG_DECODED_SIZE),
      str(len(decoded.stdout)))
encoded = subprocess.run([FLTHOST, "encode", "-", "piped.ogg"], cwd=WORK, input=decoded.stdout,
                         capture_output=True, env=ENV, timeout=120)
check("encode from a pipe", encoded.returncode == 0, repr(encoded.stderr))
check("encode from a pipe: all the audio", decoded_size("piped.ogg") == LONG_DECODED_SIZE)
os.remove(work("piped.ogg"))

# Failures: the pipe gets nothing when the input is refused, and nothing
# is created from a stream that is not a WAV file.
before = snapshot(WORK)
refused = subprocess.run([FLTHOST, "decode", "a.wav", "-"], cwd=WORK, stdin=subprocess.DEVNULL,
                         capture_output=True, env=ENV, timeout=120)
check("decode of a non-Ogg to a pipe", refused.returncode == 1 and refused.stdout == b"",
      repr(refused))
refused = subprocess.run([FLTHOST, "encode", "-", "piped.ogg"], cwd=WORK, input=b"not a WAV file",
                         capture_output=True, env=ENV, timeout=120)
check_untouched("encode of a non-WAV stream", before, refused.returncode,
                refused.stderr.decode("utf-8", "replace"), 1, "not a WAV file")

shutil.rmtree(ROOT)
failures.finish()

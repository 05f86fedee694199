"""What the flthost script tests share: running flthost under Wine with
its output captured, sample files, a work folder, and snapshots of a
folder."""
import hashlib
import os
import stat
import subprocess
import sys
import tempfile

BUILD = os.environ["OVF_BUILD_DIR"]
SOURCE = os.environ["OVF_SOURCE_DIR"]
FLTHOST = os.path.join(SOURCE, "scripts", "flthost")
MAKE_SAMPLE = os.path.join(SOURCE, "scripts", "make_sample.py")
ENV = dict(os.environ, OVF_BUILD_DIR=BUILD)
# Any one command here takes a few seconds; one that hangs fails its case.
TIME_LIMIT = 120


def text(data):
    return data.decode("utf-8", "replace").replace("\r\n", "\n")


def flthost(*args, cwd=None, stdin=None, stdout=None):
    """Exit status, standard output and standard error (as text). Output
    goes through files so that no Wine process is left holding a pipe;
    stdout, when given, is the file standard output goes to instead (then
    the text of standard output is empty)."""
    with open(os.devnull, "rb") as null, tempfile.TemporaryFile() as out, \
            tempfile.TemporaryFile() as err:
        try:
            status = subprocess.call([FLTHOST, *args], cwd=cwd,
                                     stdin=null if stdin is None else stdin,
                                     stdout=out if stdout is None else stdout,
                                     stderr=err, env=ENV, timeout=TIME_LIMIT)
        except subprocess.TimeoutExpired:
            return -1, "", "flthost %r: still running after %d s" % (args, TIME_LIMIT)
        out.seek(0)
        err.seek(0)
        return status, text(out.read()), text(err.read())


def start_flthost(*args, cwd=None):
    """flthost running in a process group of its own (for signals), with
    its standard error in a file: (process, that file; read it after the
    process has ended)."""
    err = tempfile.TemporaryFile()
    process = subprocess.Popen([FLTHOST, *args], cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=err, env=ENV,
                               start_new_session=True)
    return process, err


def error_text(err):
    err.seek(0)
    return text(err.read())


def make_sample(path, seconds, channels=2, fmt="pcm16", seed=1):
    subprocess.check_call([sys.executable, MAKE_SAMPLE, path, "--format", fmt, "--channels",
                           str(channels), "--seconds", str(seconds), "--seed", str(seed)])


def snapshot(root):
    """Every entry under root (links not followed): relative path -> what it
    holds (a file's digest, a link's target, a device's kind)."""
    entries = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            key = os.path.relpath(path, root)
            if stat.S_ISLNK(info.st_mode):
                entries[key] = ("link", os.readlink(path))
            elif stat.S_ISDIR(info.st_mode):
                entries[key] = ("folder",)
            elif stat.S_ISREG(info.st_mode):
                with open(path, "rb") as f:
                    entries[key] = ("file", hashlib.sha256(f.read()).hexdigest())
            else:
                entries[key] = ("special", stat.S_IFMT(info.st_mode))
    return entries


def differences(before, after):
    """What changed between two snapshots, one line each."""
    lines = []
    for key in sorted(set(before) | set(after)):
        if key not in after:
            lines.append("removed " + key)
        elif key not in before:
            lines.append("appeared " + key)
        elif before[key] != after[key]:
            lines.append("changed " + key)
    return lines


def temporary_files(root):
    return [os.path.join(folder, name) for folder, _, files in os.walk(root)
            for name in files if name.startswith(".flthost-")]


class Failures:
    def __init__(self):
        self.lines = []

    def check(self, what, condition, detail=""):
        if not condition:
            self.lines.append("%s %s" % (what, detail))

    def finish(self):
        for line in self.lines:
            print("FAIL:", line)
        sys.exit(1 if self.lines else 0)


def make_work_folder(prefix):
    """A new temporary folder with a "work" folder in it: (root, work)."""
    root = tempfile.mkdtemp(prefix=prefix)
    work = os.path.join(root, "work")
    os.mkdir(work)
    return root, work


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()

#!/usr/bin/env python3
"""Names in any script through encode, decode, info and probe: Japanese and
Cyrillic (which the ANSI code page cannot spell, so the module is handed
their short forms), accented Latin (which it can), in the folder and in the
file name, one file at a time and in a batch. Each name is printed as the
user wrote it, in UTF-8 to a file or pipe and on a terminal."""
import os
import pty
import re
import select
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flthost_support import Failures, flthost, make_sample, FLTHOST, ENV

failures = Failures()
check = failures.check
ROOT = tempfile.mkdtemp(prefix="ovf-flthost-names-")
make_sample(os.path.join(ROOT, "source.wav"), 0.5)

NAMES = [
    # (folder, file name without extension)
    ("日本", "曲"),
    ("Музыка", "Привет мир"),
    ("café", "naïve Åsa"),
]

for folder, stem in NAMES:
    os.mkdir(os.path.join(ROOT, folder))
    wav = os.path.join(folder, stem + ".wav")
    ogg = os.path.join(folder, stem + ".ogg")
    back = os.path.join(folder, stem + " (decoded).wav")
    shutil.copyfile(os.path.join(ROOT, "source.wav"), os.path.join(ROOT, wav))

    status, out, err = flthost("encode", wav, ogg, cwd=ROOT)
    check("encode %s" % wav, status == 0 and out == "%s -> %s\n" % (wav, ogg), repr((status, out, err)))
    check("encode %s: the file has its name" % wav, os.path.isfile(os.path.join(ROOT, ogg)))

    status, out, err = flthost("decode", ogg, back, cwd=ROOT)
    check("decode %s" % ogg, status == 0 and out.startswith("%s -> %s: 44100 Hz" % (ogg, back)),
          repr((status, out, err)))
    check("decode %s: the file has its name" % ogg, os.path.isfile(os.path.join(ROOT, back)))

    status, out, err = flthost("info", ogg, cwd=ROOT)
    check("info %s" % ogg, status == 0 and out.splitlines()[:2] == [ogg, "  sample rate:  44100 Hz"],
          repr((status, out, err)))

    status, out, err = flthost("probe", ogg, wav, cwd=ROOT)
    check("probe %s" % ogg, status == 1 and out.splitlines() ==
          ["%s: Ogg Vorbis" % ogg, "%s: refused (not an Ogg file)" % wav], repr((status, out, err)))

# A batch into a folder that does not exist yet, named in another script.
inputs = [os.path.join(folder, stem + ".wav") for folder, stem in NAMES]
status, out, err = flthost("encode", "-j", "2", "-o", "出力", *inputs, cwd=ROOT)
expected = sorted("%s -> 出力/%s.ogg" % (path, stem) for path, (_, stem) in zip(inputs, NAMES))
check("encode batch", status == 0 and sorted(out.splitlines()) == expected, repr((status, out, err)))
oggs = [os.path.join("出力", stem + ".ogg") for _, stem in NAMES]
status, out, err = flthost("decode", "-o", "Вывод", *oggs, cwd=ROOT)
check("decode batch", status == 0 and sorted(os.listdir(os.path.join(ROOT, "Вывод"))) ==
      sorted(stem + ".wav" for _, stem in NAMES), repr((status, out, err)))

# Messages name the file as written, too.
status, _, err = flthost("encode", "日本/無い.wav", "日本/無い.ogg", cwd=ROOT)
check("a missing file is named", status == 1 and "日本/無い.wav: cannot open it: no such file" in err,
      repr(err))

# On a terminal (Wine's console), through the wide console API.
pid, terminal = pty.fork()
if pid == 0:
    os.chdir(ROOT)
    os.execve(FLTHOST, [FLTHOST, "probe", oggs[0], oggs[1]], ENV)
output = b""
end = time.time() + 60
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
os.waitpid(pid, 0)
os.close(terminal)
shown = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", output.decode("utf-8", "replace"))
for path in oggs[:2]:
    check("the terminal shows %s" % path, "%s: Ogg Vorbis" % path in shown, repr(shown))

shutil.rmtree(ROOT)
failures.finish()

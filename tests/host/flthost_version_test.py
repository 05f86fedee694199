#!/usr/bin/env python3
"""flthost --version: flthost's version and package as the project states
them, the module's file version from its version resource, and as libvorbis
vendor exactly what the module writes into a comment header."""
import os
import re
import struct
import subprocess
import sys
import tempfile
import wave

BUILD = os.environ["OVF_BUILD_DIR"]
SOURCE = os.environ["OVF_SOURCE_DIR"]
FLTHOST = os.path.join(SOURCE, "scripts", "flthost")


def flthost(*args):
    """Exit status and standard output, through a file (no Wine process is
    left holding a pipe)."""
    with tempfile.TemporaryFile() as out:
        status = subprocess.run([FLTHOST, *args], stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.DEVNULL).returncode
        out.seek(0)
        return status, out.read().decode("latin-1").replace("\r\n", "\n")


def written_vendor(folder):
    """The vendor of the comment header of a short file encoded by the module."""
    wav = os.path.join(folder, "silence.wav")
    with wave.open(wav, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(44100)
        out.writeframes(b"\0\0" * 4410)
    ogg = os.path.join(folder, "silence.ogg")
    status, _ = flthost("encode", wav, ogg)
    if status != 0:
        return None
    data = open(ogg, "rb").read()
    start = data.find(b"\x03vorbis")
    if start < 0:
        return None
    (length,) = struct.unpack_from("<I", data, start + 7)
    return data[start + 11:start + 11 + length].decode("utf-8")


version = open(os.path.join(BUILD, "version.txt")).read().strip()
failures = []
status, out = flthost("--version")
lines = out.splitlines()
if status != 0 or len(lines) != 3:
    failures.append("flthost --version: exit %d, output %r" % (status, out))
else:
    if lines[0] != "flthost %s (oggvorbis-flt %s)" % (version, version):
        failures.append("flthost line: %r" % lines[0])
    if not re.fullmatch(r"module .*\\oggvorbis\.flt: file version %s\.0" % re.escape(version),
                        lines[1]):
        failures.append("module line: %r" % lines[1])
    with tempfile.TemporaryDirectory(prefix="ovf-version-") as folder:
        vendor = written_vendor(folder)
    if vendor is None:
        failures.append("no comment header from an encode through the module")
    elif lines[2] != "libvorbis: " + vendor:
        failures.append("vendor line %r, the module writes %r" % (lines[2], vendor))

status, out = flthost("--module", os.path.join(BUILD, "no-such-module.flt"), "--version")
if status != 1 or out != "flthost %s (oggvorbis-flt %s)\n" % (version, version):
    failures.append("without a module: exit %d, output %r" % (status, out))

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)

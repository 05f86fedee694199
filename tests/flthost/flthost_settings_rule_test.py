#!/usr/bin/env python3
"""flthost encode refuses an ABR request whose minimum is above its average
or whose maximum is below it by one rule and in the same words, whether it
comes as --abr --min/--max or as a --settings word (once the word's bound
was dropped without a word). Nothing is written for a refused request."""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flthost_support import Failures, differences, flthost, make_sample, snapshot

failures = Failures()
check = failures.check
ROOT = tempfile.mkdtemp(prefix="ovf-flthost-settings-")
make_sample(os.path.join(ROOT, "a.wav"), 0.5)


def abr_word(nominal, maximum, minimum, use_max, use_min):
    return 2 | (4 if use_max else 0) | (8 if use_min else 0) | nominal << 4 | maximum << 13 | minimum << 22


CASES = [
    # (arguments before the files, exit status, message on standard error or None)
    (["--abr", "128", "--min", "300"], 2,
     "flthost encode: --min 300 is above the average of --abr 128; the minimum must not exceed the average\n"),
    (["--settings", "0x%08X" % abr_word(128, 320, 300, False, True)], 2,
     "flthost encode: the minimum 300 of --settings 0x4B28080A is above the average of its ABR 128; "
     "the minimum must not exceed the average\n"),
    (["--settings", str(abr_word(128, 100, 64, True, True))], 2,
     "flthost encode: the maximum 100 of --settings %d is below the average of its ABR 128; the "
     "maximum must not be under the average\n" % abr_word(128, 100, 64, True, True)),
    # A bound not in force is no bound, and one equal to the average is kept.
    (["--settings", "0x%08X" % abr_word(128, 320, 300, False, False)], 0, None),
    (["--settings", "0x%08X" % abr_word(128, 128, 128, True, True)], 0, None),
    (["--abr", "128", "--min", "128", "--max", "128"], 0, None),
]
for arguments, expected, message in CASES:
    name = " ".join(arguments)
    before = snapshot(ROOT)
    status, out, err = flthost("encode", "-Q", *arguments, "a.wav", "a.ogg", cwd=ROOT)
    check(name + ": exit status", status == expected, "%d, expected %d: %r" % (status, expected, err))
    changes = differences(before, snapshot(ROOT))
    if message is not None:
        check(name + ": message", err == message, "%r, expected %r" % (err, message))
        check(name + ": nothing written", not changes, repr(changes))
    else:
        check(name + ": a.ogg written", changes == ["appeared a.ogg"], repr(changes))
        if os.path.exists(os.path.join(ROOT, "a.ogg")):
            os.remove(os.path.join(ROOT, "a.ogg"))

shutil.rmtree(ROOT)
failures.finish()

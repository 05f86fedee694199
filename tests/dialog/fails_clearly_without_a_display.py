#!/usr/bin/env python3
"""Without a display the dialog tests fail at once and say why; they do not
hang waiting for a dialog that cannot appear."""
import os
import subprocess
import sys
import tempfile
import time

build = os.environ["OVF_BUILD_DIR"]
source = os.environ["OVF_SOURCE_DIR"]
program = os.path.join(build, "bin", "settings_dialog_test.exe")
environment = {k: v for k, v in os.environ.items() if k != "DISPLAY"}

with tempfile.TemporaryFile() as output:
    started = time.monotonic()
    try:
        status = subprocess.run(
            [os.path.join(source, "scripts", "wine-run"), program,
             "--gtest_filter=SettingsDialog.RadioButtonsExcludeEachOtherAcrossGroups"],
            stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
            env=environment, timeout=120).returncode
    except subprocess.TimeoutExpired:
        print("the dialog test hung without a display")
        sys.exit(1)
    seconds = time.monotonic() - started
    output.seek(0)
    text = output.read().decode("utf-8", "replace")

failures = []
# flthost settings cannot show its dialog either: it says so and fails,
# instead of printing the word it was given as if the user had chosen it.
with tempfile.TemporaryFile() as settings_output:
    settings_status = subprocess.run(
        [os.path.join(source, "scripts", "flthost"), "settings", "0x1020080E"],
        stdin=subprocess.DEVNULL, stdout=settings_output, stderr=subprocess.STDOUT,
        env=environment, timeout=120).returncode
    settings_output.seek(0)
    settings_text = settings_output.read().decode("utf-8", "replace")
if settings_status != 1:
    failures.append("flthost settings without a display exits %d, not 1" % settings_status)
if "no dialog can be shown" not in settings_text or "unchanged," in settings_text:
    failures.append("flthost settings without a display: %r" % settings_text)
if status == 0:
    failures.append("the dialog test passed without a display")
if "DISPLAY is not set" not in text:
    failures.append("the failure does not say that DISPLAY is not set")
for failure in failures:
    print(failure)
if failures:
    print(text)
print(f"failed in {seconds:.1f} s without a display")
sys.exit(1 if failures else 0)

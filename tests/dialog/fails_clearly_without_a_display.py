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

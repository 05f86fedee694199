#!/usr/bin/env python3
"""Which failed cases of the last ctest run died as a Wine process dies now
and then under heavy parallel load, and not of a fault of their own.

    wine_deaths.py TESTING_TEMPORARY_DIR

Reads LastTestsFailed.log and LastTest.log of that folder and prints one
line "NUMBER NAME" for each failed case that shows the signature:

  - the case ran a GoogleTest program under Wine (its command is
    scripts/wine-run), one case per process, and
  - the process died outside the case: before the case began (no
    "[ RUN      ]" line: Wine died at start-up) or after it had passed
    (its "[       OK ]" line is there: Wine died at exit).

A case that failed inside its own body, the native, sanitizer and fuzz
runs and the script tests (many Wine processes, nothing to tell them
apart) never show it: their failures stand.
"""
import os
import re
import sys

CASE_START = re.compile(r'^(\d+)/\d+ Test: (.*)$')


def failed_cases(folder):
    """{number: name} of LastTestsFailed.log (lines "NUMBER:NAME")."""
    failed = {}
    path = os.path.join(folder, 'LastTestsFailed.log')
    if not os.path.exists(path):
        return failed
    with open(path, encoding='utf-8', errors='replace') as f:
        for line in f:
            number, _, name = line.rstrip('\n').partition(':')
            if number.isdigit():
                failed[int(number)] = name
    return failed


def case_records(folder):
    """{number: (command, output)} of every case in LastTest.log."""
    records = {}
    number, command, output, in_output = None, '', [], False
    with open(os.path.join(folder, 'LastTest.log'), encoding='utf-8', errors='replace') as f:
        for line in f:
            line = line.rstrip('\n')
            started = CASE_START.match(line)
            if started and not in_output:
                number, command, output = int(started.group(1)), '', []
            elif number is not None and line.startswith('Command: ') and not in_output:
                command = line
            elif line == 'Output:' and number is not None and not in_output:
                in_output = None  # the dashes come next
            elif in_output is None and line.startswith('-----'):
                in_output = True
            elif in_output and line == '<end of output>':
                records[number] = (command, output)
                in_output = False
            elif in_output:
                output.append(line)
    return records


def died_outside_the_case(command, output):
    if '/scripts/wine-run"' not in command or '--gtest_filter=' not in command:
        return False
    began = any(line.startswith('[ RUN      ]') for line in output)
    passed = any(line.startswith('[       OK ]') for line in output)
    failed = any(line.startswith('[  FAILED  ]') for line in output)
    return not failed and (passed or not began)


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    folder = sys.argv[1]
    records = case_records(folder)
    for number, name in sorted(failed_cases(folder).items()):
        command, output = records.get(number, ('', []))
        if died_outside_the_case(command, output):
            print(number, name)
    return 0


if __name__ == '__main__':
    sys.exit(main())

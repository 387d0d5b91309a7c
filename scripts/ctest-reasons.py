#!/usr/bin/python3
"""ctest, as make test and make test-long run it, with the reason for each
skip on the lines that name the skipped test (ctest itself says "Skipped"
alone): ctest-reasons.py FOLDER [ctest options]. A test that skips leaves
its reason in the file its $GLYPHDUMP_SKIP_NOTE names (the build sets it to
FOLDER/skip-notes/<test name>); ctest's output is otherwise as it is, and its
exit is this one's."""

import os
import re
import shutil
import subprocess
import sys

NOTES = "skip-notes"
# "1/2 Test #1: tools.lab.runs ....***Skipped   0.01 sec", and the closing
# list's "  1 - tools.lab.runs (Skipped)".
TEST_LINE = re.compile(r"Test\s+#\d+: (\S+) \.*\*\*\*Skipped.*")
CLOSING_LINE = re.compile(r"(\s*\d+ - (\S+) )\(Skipped\)")


def reason(folder, name):
    try:
        with open(os.path.join(folder, NOTES, name), encoding="utf-8") as f:
            return " ".join(f.read().split()) or "the test left no reason"
    except FileNotFoundError:
        return "the test left no reason"


def with_reason(line, folder):
    """line as it is, or with the reason of the test it names skipped."""
    text = line.rstrip("\n")
    found = TEST_LINE.search(text)
    if found:
        return f"{text} ({reason(folder, found.group(1))})\n"
    found = CLOSING_LINE.fullmatch(text)
    if found:
        return f"{found.group(1)}(Skipped: {reason(folder, found.group(2))})\n"
    return line


def main(argv):
    folder, options = argv[0], argv[1:]
    shutil.rmtree(os.path.join(folder, NOTES), ignore_errors=True)  # an earlier run's
    # ctest's own errors go to stderr as they are.
    process = subprocess.Popen(["ctest", *options], cwd=folder, stdout=subprocess.PIPE,
                               text=True, errors="replace")
    try:
        for line in process.stdout:
            sys.stdout.write(with_reason(line, folder))
            sys.stdout.flush()
        return process.wait()
    except KeyboardInterrupt:  # ctest has its Ctrl-C too, and stops
        return process.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

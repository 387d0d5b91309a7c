#!/usr/bin/python3
"""Prints why each test that ctest skipped was skipped: the test's own line
that starts with "skipped: ", from ctest's JUnit report of the run
(--output-junit FILE); ctest itself names a skipped test, not why. A
skipped test that says nothing is named with ctest's word for the skip.

usage: scripts/skip-reasons.py JUNIT-FILE"""

import re
import sys
import xml.etree.ElementTree as ElementTree

REASON = re.compile(r"^skipped: (.*)$", re.M)


def reasons(report):
    """(test, why) for each skipped test in the JUnit report, in its order."""
    found = []
    for case in ElementTree.fromstring(report).iter("testcase"):
        skipped = case.find("skipped")
        if skipped is None:
            continue
        said = REASON.findall(case.findtext("system-out") or "")
        found.append((case.get("name"), said[0] if said else skipped.get("message", "")))
    return found


def main(argv):
    if len(argv) != 1:
        print(__doc__.split("\n\n")[-1], file=sys.stderr)
        return 4
    try:
        with open(argv[0], encoding="utf-8", errors="replace") as f:
            report = f.read()
    except FileNotFoundError:
        return 0  # ctest ran no test
    for name, why in reasons(report):
        print(f"{name} skipped: {why}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

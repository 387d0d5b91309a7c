#!/usr/bin/env python3
"""Boots the firmware, runs GlyphDump from its UEFI Shell and checks the report
of "Z": exactly the committed expected text, and consistent in itself (the size
line, the line lengths and the picture against the dump's blue bytes)."""

import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "..", "..", "tools", "glyphdump-run")


def check_consistent(text):
    """Returns the problems found in a report, judged by its own size line."""
    lines = text.split("\n")
    if lines[-1] != "":
        return ["the report does not end with a line end"]
    lines = lines[:-1]
    size = re.fullmatch(r"This is \[(\d+)\]x\[(\d+)\]", lines[0])
    if not size:
        return [f"first line is no size line: {lines[0]!r}"]
    width, height = int(size.group(1)), int(size.group(2))
    problems = []
    if len(lines) != 1 + 2 * height:
        return [f"{len(lines)} lines for a height of {height}"]
    dump, picture = lines[1:1 + height], lines[1 + height:]
    for y, (row, drawn) in enumerate(zip(dump, picture)):
        if len(row) != 6 * width + 6:
            problems.append(f"dump row {y} holds {len(row)} characters")
            continue
        blue = row[:2 * width]
        if not re.fullmatch(r"[0-9A-F]*", blue) or row[2 * width:2 * width + 3] != "   ":
            problems.append(f"dump row {y} is malformed: {row!r}")
            continue
        expected = "".join("*" if int(blue[2 * x:2 * x + 2], 16) else " " for x in range(width))
        if drawn != expected:
            problems.append(f"picture row {y} is {drawn!r}, its blue bytes draw {expected!r}")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--expected", default=os.path.join(HERE, "expected", "report-Z.txt"))
    options = parser.parse_args()

    run = subprocess.run([sys.executable, RUNNER, "--arch", options.arch,
                          "--image", options.image, "--", "ignored", "arguments"],
                         capture_output=True, text=True, timeout=600)
    sys.stderr.write(run.stderr)
    if run.returncode != 0:
        print(f"runner exit code {run.returncode}; output:\n{run.stdout}")
        return 1
    with open(options.expected, encoding="ascii", newline="") as f:
        expected = f.read()
    failures = [f"  {p}" for p in check_consistent(run.stdout)]
    if run.stdout != expected:
        failures.insert(0, f"  output differs from {os.path.basename(options.expected)}:\n"
                           f"{run.stdout}")
    if failures:
        print("\n".join(failures))
        return 1
    print(f"{options.arch}: report of Z matches ({len(run.stdout.splitlines())} lines)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

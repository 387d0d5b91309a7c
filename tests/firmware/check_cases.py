#!/usr/bin/env python3
"""Runs a group of GlyphDump cases in one boot of the real firmware and checks
each against its expected text. The real report of "Z" is also checked against
itself: its size line, its line lengths and its picture against the dump's
blue bytes.

The test driver (FontFault.efi) is loaded by the shell first; the shell
variable GlyphDumpCase then tells it, case by case, what the firmware answers
for the font protocol. After each GlyphDump run the shell's %lasterror% and the
driver's pool tally (PoolCheck.efi) are part of the case's text. The glyph
group ends with the launcher, which starts GlyphDump itself with LoadImage and
StartImage.
"""

import argparse
import difflib
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "..", "..", "tools", "glyphdump-run")
with open(os.path.join(HERE, "expected", "report-Z.txt"), encoding="ascii", newline="") as f:
    REAL_REPORT = f.read()

SUCCESS = "@@status 0x0@@\n"
CRC_RIGHT = "Boot services CRC: right\n"
NO_POOL = "Pool: handed record 0 bitmap 0, outstanding record 0 bitmap 0\n" + CRC_RIGHT
BOTH_RETURNED = "Pool: handed record 1 bitmap 1, outstanding record 0 bitmap 0\n" + CRC_RIGHT
LOCATE_ERROR = "Error when LocateProtocol gEfiHiiFontProtocolGuid. Code[{}]\n"
TWO_BY_ONE = "This is [2]x[1]\n00AB   1000   FF01\n *\n"


def error(code):
    """A status with the error bit, as (bit, low part); the arch decides the width."""
    return ("error", code)


def unnamed(arch, status):
    if isinstance(status, tuple):
        bits = 32 if arch == "ia32" else 64
        return f"{(1 << (bits - 1)) | status[1]:0{bits // 4}X}"
    return f"{status:08X}"


def status_hex(arch, status):
    if isinstance(status, tuple):
        return unnamed(arch, status)
    return f"{status:X}"


# name -> (GlyphDumpCase value or None, command-line arguments, expected text)
# The expected text may depend on the architecture: then it is a function of it.
def locate_case(status, name):
    return (lambda arch: f"locate:{status_hex(arch, status)}", "",
            lambda arch: LOCATE_ERROR.format(name or unnamed(arch, status)) + SUCCESS + NO_POOL)


def glyph_case(name, text, pool=BOTH_RETURNED):
    return (f"glyph:{name}", "", text + SUCCESS + pool)


GROUPS = {
    "locate": {
        "not-found": locate_case(error(14), "Not Found"),
        "unnamed-error-40": locate_case(error(40), None),
        "warning-unknown-glyph": locate_case(1, "Warning Unknown Glyph"),
        "warning-stale-data": locate_case(5, "Warning Stale Data"),
        "unnamed-warning-6": locate_case(6, None),
        "error-bit-alone": locate_case(error(0), None),
        "first-error": locate_case(error(1), "Load Error"),
        "access-denied": locate_case(error(15), "Access Denied"),
        "reserved-29": locate_case(error(29), "Reserved (29)"),
        "last-error": locate_case(error(33), "Compromised Data"),
        "past-last-error": locate_case(error(34), None),
        "real-font-with-arguments": (None, "-v one two three", REAL_REPORT + SUCCESS + NO_POOL),
    },
    "glyph": {
        "two-by-one": glyph_case("two-by-one", TWO_BY_ONE),
        "height-zero": glyph_case("height-zero", "This is [8]x[0]\n"),
        "width-zero": glyph_case("width-zero", "This is [0]x[2]\n      \n      \n\n\n"),
        "blue-01": glyph_case("blue-01", "This is [2]x[1]\n0100   0000   0000\n* \n"),
        "green-red-only": glyph_case("green-red-only",
                                     "This is [2]x[1]\n0000   FF00   00FF\n  \n"),
        "widest": glyph_case("widest", "This is [65535]x[0]\n"),
        "warning-with-image": glyph_case("warning-with-image", TWO_BY_ONE),
        "error-no-image": glyph_case("error-no-image",
                                     "Error when GetGlyph. Code[Not Found]\n", NO_POOL),
    },
}

LAUNCHER = ("Without a shell protocol the image returned [Unsupported]\n" +
                     REAL_REPORT +
                     "With only the older shell interface the image returned [Success]\n" +
                     SUCCESS)
# Cases whose GlyphDump output is the real report: also checked against itself.
REAL_FONT_CASES = {"real-font-with-arguments"}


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


def resolve(value, arch):
    return value(arch) if callable(value) else value


def group_script(group, arch):
    lines = ["load FontFault.efi"]
    expected = {}
    for name, (variable, arguments, text) in GROUPS[group].items():
        variable = resolve(variable, arch)
        lines.append(f"set GlyphDumpCase {variable}" if variable else "set -d GlyphDumpCase")
        lines += [f"echo @@case {name}@@", f"GlyphDump.efi {arguments}".rstrip(),
                  "echo @@status %lasterror%@@", "PoolCheck.efi"]
        expected[name] = resolve(text, arch)
    if group == "glyph":
        lines += ["set -d GlyphDumpCase", "echo @@case launcher@@", "Launcher.efi",
                  "echo @@status %lasterror%@@"]
        expected["launcher"] = LAUNCHER
    return lines, expected


def split_cases(output):
    """The text before the first case, and each case's text by name."""
    parts = re.split(r"^@@case (\S+)@@\n", output, flags=re.M)
    return parts[0], dict(zip(parts[1::2], parts[2::2]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--group", required=True, choices=sorted(GROUPS))
    options = parser.parse_args()

    lines, expected = group_script(options.group, options.arch)
    script = os.path.join(options.build_dir, f"cases-{options.group}.nsh")
    with open(script, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")
    images = os.path.join(options.build_dir, "test-images")
    files = [os.path.join(options.build_dir, "GlyphDump.efi")] + [
        os.path.join(images, name) for name in ("FontFault.efi", "PoolCheck.efi", "Launcher.efi")]
    command = [sys.executable, RUNNER, "--arch", options.arch, "--script", script]
    for path in files:
        command += ["--file", path]
    run = subprocess.run(command, capture_output=True, text=True, timeout=900)
    sys.stderr.write(run.stderr)
    if run.returncode != 0:
        print(f"runner exit code {run.returncode}; output:\n{run.stdout}")
        return 1

    before, actual = split_cases(run.stdout)
    failures = []
    if not before.rstrip().endswith("- Success"):
        failures.append(f"the test driver did not load:\n{before}")
    for name in REAL_FONT_CASES & set(actual):
        report = actual[name].split("@@status", 1)[0]
        failures += [f"case {name}: {problem}" for problem in check_consistent(report)]
    for name, text in expected.items():
        got = actual.get(name)
        if got == text:
            continue
        if got is None:
            failures.append(f"case {name}: did not run")
            continue
        diff = difflib.unified_diff(text.splitlines(True), got.splitlines(True),
                                    "expected", "firmware")
        failures.append(f"case {name}:\n" + "".join(diff))
    for name in sorted(set(actual) - set(expected)):
        failures.append(f"case {name}: not expected")
    if failures:
        print("\n".join(failures))
        return 1
    print(f"{options.arch} {options.group}: {len(expected)} cases match")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Runs every GlyphDump case in one boot of the real firmware and checks each
against its expected text, compared as the console had it (CR LF).

The test driver (FontFault.efi) is loaded by the shell first; the shell
variable GlyphDumpCase then tells it, case by case, what the firmware answers
for the font protocol. After each GlyphDump run the shell's %lasterror% and the
driver's pool tally (PoolCheck.efi) are part of the case's text. The boot ends
with the launcher, which starts GlyphDump itself with LoadImage and StartImage.
"""

import argparse
from dataclasses import dataclass
import difflib
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from glyphdump import report, runner  # noqa: E402
from glyphdump.firmware import ARCHS  # noqa: E402

with open(os.path.join(HERE, "expected", "report-Z.txt"), encoding="ascii", newline="") as f:
    REAL_REPORT = f.read()
with open(os.path.join(ROOT, "tests", "cases", "glyph_cases.json"), encoding="utf-8") as f:
    GLYPH_CASES = json.load(f)["cases"]

SUCCESS = "@@status 0x0@@\n"
CRC_RIGHT = "Boot services CRC: right\n"


def pool(handed):
    n = 1 if handed else 0
    return (f"Pool: handed record {n} bitmap {n}, outstanding record 0 bitmap 0, "
            f"freed twice 0\n" + CRC_RIGHT)


LOCATE_ERROR = "Error when LocateProtocol gEfiHiiFontProtocolGuid. Code[{}]\n"
LAUNCHER = ("Without a shell protocol the image returned [Unsupported]\n" + REAL_REPORT +
            "With only the older shell interface the image returned [Success]\n")


@dataclass(frozen=True)
class Case:
    name: str
    variable: str          # the GlyphDumpCase value; empty to unset it
    text: str              # what GlyphDump prints (LF line ends)
    handed: bool = False   # whether the driver handed out a glyph from the pool
    arguments: str = ""

    def script(self):
        set_case = f"set GlyphDumpCase {self.variable}" if self.variable else "set -d GlyphDumpCase"
        return [set_case, f"echo @@case {self.name}@@", f"GlyphDump.efi {self.arguments}".rstrip(),
                "echo @@status %lasterror%@@", "PoolCheck.efi"]

    def expected(self):
        return self.text + SUCCESS + pool(self.handed)


def locate_cases(arch):
    """LocateProtocol's answers: (name, status value, error bit, name printed or None)."""
    rows = [("not-found", 14, True, "Not Found"),
            ("unnamed-error-40", 40, True, None),
            ("warning-unknown-glyph", 1, False, "Warning Unknown Glyph"),
            ("warning-stale-data", 5, False, "Warning Stale Data"),
            ("unnamed-warning-6", 6, False, None),
            ("error-bit-alone", 0, True, None),
            ("first-error", 1, True, "Load Error"),
            ("access-denied", 15, True, "Access Denied"),
            ("reserved-29", 29, True, "Reserved (29)"),
            ("last-error", 33, True, "Compromised Data"),
            ("past-last-error", 34, True, None)]
    cases = []
    for name, code, error, printed in rows:
        value = (1 << (arch.status_bits - 1) if error else 0) | code
        text = LOCATE_ERROR.format(printed or arch.unnamed_status(code, error))
        cases.append(Case(name, f"locate:{value:X}", text))
    # A warning counts as failure even when an interface comes with it.
    cases.append(Case("warning-with-interface", "locate-font:1",
                      LOCATE_ERROR.format("Warning Unknown Glyph")))
    cases.append(Case("real-font-with-arguments", "", REAL_REPORT, arguments="-v one two three"))
    return cases


def glyph_cases():
    return [Case(c["name"], f"glyph:{c['name']}", c["text"], handed=c["width"] is not None)
            for c in GLYPH_CASES]


def all_cases(arch):
    return locate_cases(arch) + glyph_cases()


def boot_script(cases):
    lines = ["load FontFault.efi"]
    for case in cases:
        lines += case.script()
    return lines + ["set -d GlyphDumpCase", "echo @@case launcher@@", "Launcher.efi",
                    "echo @@status %lasterror%@@"]


def split_cases(output):
    """The text before the first case, and each case's text by name."""
    parts = re.split(r"^@@case (\S+)@@\r\n", output, flags=re.M)
    return parts[0], dict(zip(parts[1::2], parts[2::2]))


def crlf(text):
    return text.replace("\n", "\r\n")


def compare(expected, actual):
    """The failures of one boot: expected and actual map case names to text."""
    failures = []
    for name, text in expected.items():
        got = actual.get(name)
        if got == crlf(text):
            continue
        if got is None:
            failures.append(f"case {name}: did not run")
            continue
        diff = difflib.unified_diff(crlf(text).splitlines(True), got.splitlines(True),
                                    "expected", "firmware")
        failures.append(f"case {name}:\n" + "".join(repr(line)[1:-1] + "\n" for line in diff))
    failures += [f"case {name}: not expected" for name in sorted(set(actual) - set(expected))]
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", required=True, choices=list(ARCHS))
    parser.add_argument("--build-dir", required=True, help="the architecture's build folder")
    options = parser.parse_args()
    arch = ARCHS[options.arch]
    # The real report is compared exactly with this file: it must hold together itself.
    try:
        report.parse(REAL_REPORT)
    except report.Unsound as fault:
        print(f"tests/firmware/expected/report-Z.txt: {fault}")
        return 1

    cases = all_cases(arch)
    script = os.path.join(options.build_dir, "cases.nsh")
    with open(script, "w", encoding="ascii") as f:
        f.write("\n".join(boot_script(cases)) + "\n")
    images = os.path.join(options.build_dir, "test-images")
    files = [os.path.join(options.build_dir, "GlyphDump.efi")] + [
        os.path.join(images, name) for name in ("FontFault.efi", "PoolCheck.efi", "Launcher.efi")]
    result = runner.run(runner.Request(arch=arch.name, script=script, files=files, timeout=600))
    if result.exit_code != runner.Exit.SUCCESS:
        print(f"runner exit code {result.exit_code}: {result.message}\n{result.text}")
        return 1

    before, actual = split_cases(result.raw)
    expected = {case.name: case.expected() for case in cases}
    expected["launcher"] = LAUNCHER + SUCCESS
    failures = []
    if not before.rstrip().endswith("- Success"):
        failures.append(f"the test driver did not load:\n{before}")
    failures += compare(expected, actual)
    if failures:
        print("\n".join(failures))
        return 1
    print(f"{arch.name}: {len(expected)} cases match in one boot of {result.seconds:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())

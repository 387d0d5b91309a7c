#!/usr/bin/python3
"""Runs every GlyphDump case in one boot of the real firmware and checks each
against its expected text, compared as the console had it (CR LF).

The cases are one list of the runner's commands, which edk2's UEFI Shell and,
on U-Boot, the runner's stand-in for it run alike. The test driver
(FontFault.efi) is loaded first; the shell variable GlyphDumpCase then tells
it, case by case, what the firmware answers for the font protocol. After each
GlyphDump run its status and the driver's pool tally (PoolCheck.efi) are part
of the case's text. The boot ends with the launcher, which starts GlyphDump
itself with LoadImage and StartImage.

The expected texts here are written out on purpose, not derived from the
layer's status list, so that a wrong name there shows on real firmware too.
"""

import argparse
from dataclasses import dataclass
import difflib
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from glyphdump import report, runner  # noqa: E402
from glyphdump.commands import Driver, Run, Set, Unset  # noqa: E402
from glyphdump.exits import Exit  # noqa: E402
from glyphdump.firmware import ARCHS, EDK2, EXPECTED_ANSWER, FAMILIES  # noqa: E402

REAL_ANSWERS = {}
for family, name in EXPECTED_ANSWER.items():
    with open(os.path.join(HERE, "expected", name), encoding="ascii", newline="") as f:
        REAL_ANSWERS[family] = f.read()
with open(os.path.join(ROOT, "tests", "cases", "glyph_cases.json"), encoding="utf-8") as f:
    GLYPH_CASES = json.load(f)["cases"]

SUCCESS = "@@status 0x0@@\n"
CRC_RIGHT = "Boot services CRC: right\n"


def pool(handed):
    n = 1 if handed else 0
    return (f"Pool: handed record {n} bitmap {n}, outstanding record 0 bitmap 0, "
            f"freed twice 0\n" + CRC_RIGHT)


LOCATE_ERROR = "Error when LocateProtocol gEfiHiiFontProtocolGuid. Code[{}]\n"


def launcher(family):
    return ("Without a shell protocol the image returned [Unsupported]\n" + REAL_ANSWERS[family] +
            "With only the older shell interface the image returned [Success]\n")


@dataclass(frozen=True)
class Case:
    name: str
    variable: str          # the GlyphDumpCase value; empty to unset it
    text: str              # what GlyphDump prints (LF line ends)
    handed: bool = False   # whether the driver handed out a glyph from the pool
    arguments: tuple = ()

    def commands(self, images):
        """The case as the runner's commands; images maps a name to its file."""
        return [Set(VARIABLE, self.variable) if self.variable else Unset(VARIABLE),
                Run(images["GlyphDump.efi"], self.arguments), Run(images["PoolCheck.efi"])]

    def expected(self):
        return self.text + SUCCESS + pool(self.handed) + SUCCESS


def locate_cases(arch, family):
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
    cases.append(Case("real-font-with-arguments", "", REAL_ANSWERS[family],
                      arguments=("-v", "one", "two", "three")))
    return cases


def glyph_cases():
    return [Case(c["name"], f"glyph:{c['name']}", c["text"], handed=c["width"] is not None)
            for c in GLYPH_CASES]


def all_cases(arch, family):
    return locate_cases(arch, family) + glyph_cases()


VARIABLE = "GlyphDumpCase"
IMAGES = ("FontFault.efi", "PoolCheck.efi", "Launcher.efi")


def boot_commands(cases, images):
    """The boot's commands: the driver, each case's in turn, the launcher;
    and for each command the name of the case it is part of."""
    commands, names = [Driver(images["FontFault.efi"])], ["driver"]
    for case in cases:
        each = case.commands(images)
        commands += each
        names += [case.name] * len(each)
    commands += [Unset(VARIABLE), Run(images["Launcher.efi"])]
    return commands, names + ["launcher"] * 2


def shown(result):
    """A command's text, its status after it as the case's text has it."""
    if result.status is not None:
        return result.text + f"@@status 0x{result.status:X}@@\r\n"
    if result.refused is not None:
        return result.text + f"@@refused [{result.refused}]@@\r\n"
    return result.text


def case_texts(names, results):
    """Each case's text, of the commands of it that ran, by name."""
    texts = {}
    for name, result in zip(names, results):
        if result.ran:
            texts[name] = texts.get(name, "") + shown(result)
    return texts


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


def run_boot(arch, family, build_dir, cases):
    """One boot of every case: the runner's result, and each command's."""
    images = {"GlyphDump.efi": os.path.join(build_dir, "GlyphDump.efi"),
              **{name: os.path.join(build_dir, "test-images", name) for name in IMAGES}}
    commands, names = boot_commands(cases, images)
    request = runner.Request(arch=arch.name, firmware=family, timeout=600)
    booted, results = runner.run_commands(request, commands)
    return booted, names, results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", required=True, choices=list(ARCHS))
    parser.add_argument("--firmware", required=True, choices=list(FAMILIES))
    parser.add_argument("--build-dir", required=True, help="the architecture's build folder")
    options = parser.parse_args()
    arch, family = ARCHS[options.arch], options.firmware
    # The real report is compared exactly with this file: it must hold together itself.
    try:
        report.parse(REAL_ANSWERS[EDK2])
    except report.Unsound as fault:
        print(f"tests/firmware/expected/{EXPECTED_ANSWER[EDK2]}: {fault}")
        return 1

    cases = all_cases(arch, family)
    booted, names, results = run_boot(arch, family, options.build_dir, cases)
    if booted.exit_code != Exit.SUCCESS:
        print(f"runner exit code {booted.exit_code!r}: {booted.message}\n{booted.console_text}")
        return 1

    actual = case_texts(names, results)
    driver = actual.pop("driver", "")
    expected = {case.name: case.expected() for case in cases}
    expected["launcher"] = launcher(family) + SUCCESS
    failures = []
    if results[0].status != 0:
        failures.append(f"the test driver did not load:\n{driver}")
    failures += compare(expected, actual)
    if failures:
        print("\n".join(failures))
        return 1
    print(f"{arch.name} on {family}: {len(expected)} cases match in one boot of "
          f"{booted.seconds:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())

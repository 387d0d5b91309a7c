#!/usr/bin/python3
"""Runs every GlyphDump case in one boot of the real firmware and checks each
against its expected text, compared as the console had it (CR LF).

On edk2 the cases run from the firmware's UEFI Shell, on U-Boot from the
runner's stand-in for it. The test driver (FontFault.efi) is loaded first; the
shell variable GlyphDumpCase then tells it, case by case, what the firmware
answers for the font protocol. After each GlyphDump run its status and the
driver's pool tally (PoolCheck.efi) are part of the case's text. The boot ends
with the launcher, which starts GlyphDump itself with LoadImage and StartImage.

The expected texts here are written out on purpose, not derived from the
layer's status list, so that a wrong name there shows on real firmware too.
"""

import argparse
from dataclasses import dataclass, replace
import difflib
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from glyphdump import report, runner  # noqa: E402
from glyphdump.firmware import ARCHS, EDK2, FAMILIES, UBOOT  # noqa: E402

# What each family answers for "Z": edk2 has a font service, U-Boot none.
REAL_ANSWER_FILES = {EDK2: "report-Z.txt", UBOOT: "no-font-service.txt"}
REAL_ANSWERS = {}
for family, name in REAL_ANSWER_FILES.items():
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

    def commands(self):
        """The case as shell lines and as the stand-in's commands."""
        shell = [f"set GlyphDumpCase {self.variable}" if self.variable else "set -d GlyphDumpCase",
                 f"echo @@case {self.name}@@", " ".join(("GlyphDump.efi",) + self.arguments),
                 "echo @@status %lasterror%@@", "PoolCheck.efi", "echo @@status %lasterror%@@"]
        stand_in = [["set", "GlyphDumpCase", self.variable] if self.variable else
                    ["unset", "GlyphDumpCase"],
                    ["echo", f"@@case {self.name}@@"], ["run", "GlyphDump.efi", *self.arguments],
                    ["run", "PoolCheck.efi"]]
        return shell, stand_in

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


def boot_commands(cases):
    """The boot's shell script lines, and the stand-in's command list."""
    shell, stand_in = ["load FontFault.efi"], [["driver", "FontFault.efi"]]
    for case in cases:
        lines, commands = case.commands()
        shell += lines
        stand_in += commands
    shell += ["set -d GlyphDumpCase", "echo @@case launcher@@", "Launcher.efi",
              "echo @@status %lasterror%@@"]
    stand_in += [["unset", "GlyphDumpCase"], ["echo", "@@case launcher@@"],
                 ["run", "Launcher.efi"], ["echo", END_OF_CASES]]
    return shell, stand_in


# Where the stand-in's boot has run every case; the firmware's reset follows.
END_OF_CASES = "@@end of cases@@"
# What the stand-in prints around each image it runs, and how the shell script
# above prints the same: the status after it.
STAND_IN_RUN = re.compile(runner.LAUNCH.pattern + runner.STARTED.pattern, re.S)


def as_the_shell_prints(text):
    return STAND_IN_RUN.sub(
        lambda run: f"{run.group(2)}@@status 0x{int(run.group(3), 16):X}@@\r\n", text)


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


def run_boot(arch, family, build_dir, cases):
    """One boot of every case; the console text from the first case on, as the
    shell prints it, and the result."""
    shell, stand_in = boot_commands(cases)
    images = os.path.join(build_dir, "test-images")
    files = [os.path.join(build_dir, "GlyphDump.efi")] + [
        os.path.join(images, name) for name in ("FontFault.efi", "PoolCheck.efi", "Launcher.efi")]
    request = runner.Request(arch=arch.name, firmware=family, files=files, timeout=600)
    if family == EDK2:
        script = os.path.join(build_dir, "cases.nsh")
        with open(script, "w", encoding="ascii") as f:
            f.write("\n".join(shell) + "\n")
        result = runner.run(replace(request, script=script))
        return result.raw, result
    commands = os.path.join(build_dir, "launch.txt")
    runner.launch_list(commands, stand_in)
    result = runner.boot(replace(request, boot_file=runner.stand_in_path(arch.name),
                                 files=files + [commands]))
    return as_the_shell_prints(result.console_text.split(END_OF_CASES)[0]), result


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
        print(f"tests/firmware/expected/{REAL_ANSWER_FILES[EDK2]}: {fault}")
        return 1

    cases = all_cases(arch, family)
    output, result = run_boot(arch, family, options.build_dir, cases)
    if result.exit_code != runner.Exit.SUCCESS:
        print(f"runner exit code {result.exit_code}: {result.message}\n{result.text}")
        return 1

    before, actual = split_cases(output)
    expected = {case.name: case.expected() for case in cases}
    expected["launcher"] = launcher(family) + SUCCESS
    failures = []
    loaded = "- Success" if family == EDK2 else "@@driver [Success]@@"
    if not before.rstrip().endswith(loaded):
        failures.append(f"the test driver did not load:\n{before}")
    failures += compare(expected, actual)
    if failures:
        print("\n".join(failures))
        return 1
    print(f"{arch.name} on {family}: {len(expected)} cases match in one boot of "
          f"{result.seconds:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())

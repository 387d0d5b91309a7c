#!/usr/bin/python3
"""The stick `make usb` wrote, booted as it is by the firmware's own
removable-media boot, on edk2 (IA32) and on U-Boot (AArch64): the report is
shown and saved as \\glyphdump-report.txt, which glyphdump-check reads as it
is; a read-only stick, and one without GlyphDump, say so in a line of their
own and the firmware goes on, as does one whose GlyphDump is damaged."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from glyphdump import runner  # noqa: E402
from glyphdump.exits import Exit  # noqa: E402
from glyphdump.firmware import EXPECTED_ANSWER, UBOOT, image_path, stick_pairs  # noqa: E402

RUNNER = os.path.join(ROOT, "tools", "glyphdump-run")
CHECK = os.path.join(ROOT, "tools", "glyphdump-check")
EXPECTED = os.path.join(ROOT, "tests", "firmware", "expected")
# The pairs the stick is booted on (the records'), and what each firmware answers for "Z".
STICKS = [(arch, family, EXPECTED_ANSWER[family]) for arch, family in stick_pairs()]
ARCHS = os.environ.get("GLYPHDUMP_USB_ARCHS", " ".join(arch for arch, _, _ in STICKS)).split()
VOLUME = "@@1M"  # the stick's EFI System Partition starts 1 MiB in


def stick(arch):
    return image_path(arch, "glyphdump-usb.img")


def saved_report(disk, folder):
    """\\glyphdump-report.txt out of disk, with mtools; None when it is not there."""
    out = os.path.join(folder, "glyphdump-report.txt")
    done = subprocess.run(["mcopy", "-n", "-i", disk + VOLUME, "::/glyphdump-report.txt", out],
                          capture_output=True, text=True)
    return out if done.returncode == 0 else None


def expected(name):
    with open(os.path.join(EXPECTED, name), encoding="ascii") as f:
        return f.read()


class Stick(unittest.TestCase):
    def test_the_report_is_shown_and_kept_on_the_stick(self):
        for arch, family, answer in STICKS:
            if arch not in ARCHS:
                continue
            with self.subTest(arch=arch, firmware=family), \
                    tempfile.TemporaryDirectory() as keep:
                result = subprocess.run(
                    [sys.executable, RUNNER, "--arch", arch, "--firmware", family,
                     "--disk", stick(arch), "--keep", keep],
                    capture_output=True, text=True, timeout=300)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, expected(answer))
                report = saved_report(os.path.join(keep, "glyphdump-usb.img"), keep)
                self.assertIsNotNone(report, "no \\glyphdump-report.txt on the stick")
                with open(report, "rb") as f:
                    self.assertEqual(f.read(2), b"\xff\xfe", "UCS-2 behind a byte-order mark")
                checked = subprocess.run([sys.executable, CHECK, report, "--expect",
                                          os.path.join(EXPECTED, answer)],
                                         capture_output=True, text=True)
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    @unittest.skipUnless("aarch64" in ARCHS, "booted on U-Boot for AArch64")
    def test_a_stick_that_cannot_keep_the_report_says_why(self):
        result = runner.run(runner.Request(arch="aarch64", firmware=UBOOT, disk=stick("aarch64"),
                                           read_only=True, timeout=300))
        self.assertEqual(result.exit_code, Exit.IMAGE_ERROR, result.message)
        self.assertEqual(result.text, expected("no-font-service.txt"), "still shown")
        # U-Boot's own answer when it cannot create the file on a read-only disk.
        self.assertEqual(result.message, "the stick said: the report could not be saved on "
                                         "this volume: Not Found")

    @unittest.skipUnless("aarch64" in ARCHS, "booted on U-Boot for AArch64")
    def test_a_stick_without_a_sound_glyphdump_says_so(self):
        # what is done to the stick's GlyphDump.efi -> what the stick says
        cases = {
            "removed": (["mdel"], "neither \\GlyphDumpAA64.efi nor \\GlyphDump.efi is on "
                                  "this volume"),
            "damaged": (["mcopy", "-o", os.path.join(ROOT, "README.md")],
                        "\\GlyphDump.efi could not be loaded: "),
        }
        for what, (change, said) in cases.items():
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                disk = shutil.copy(stick("aarch64"), folder)
                subprocess.run([change[0], "-i", disk + VOLUME, *change[1:], "::/GlyphDump.efi"],
                               check=True)
                result = runner.run(runner.Request(arch="aarch64", firmware=UBOOT, disk=disk,
                                                   keep=folder, timeout=300))
                self.assertIsNone(saved_report(result.kept_disk, folder))
                self.assertEqual(result.exit_code, Exit.IMAGE_ERROR, result.message)
                self.assertTrue(result.message.startswith("the stick said: " + said),
                                result.message)
                self.assertIn(b"GlyphDump: press a key", result.console,
                              "the firmware is given back")


if __name__ == "__main__":
    unittest.main(verbosity=2)

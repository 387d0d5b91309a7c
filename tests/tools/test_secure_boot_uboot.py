#!/usr/bin/python3
"""Under U-Boot's enforced UEFI Secure Boot on AArch64, in the one boot that
enrolls the keys through the stand-in: GlyphDump signed with the db key runs
and gives U-Boot's real answer; the same image unsigned is refused with
U-Boot's Security Violation, and the handle U-Boot hands back with that
refusal is unloaded again: as many images stand loaded after it as at the
stand-in's start."""

import os
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from glyphdump import runner, secureboot  # noqa: E402
from glyphdump.exits import Exit  # noqa: E402
from glyphdump.firmware import UBOOT, first_arch_of, image_path  # noqa: E402
from glyphdump.standin import LOADED, REFUSED  # noqa: E402

# On a U-Boot build that enforces Secure Boot (the records': AArch64's).
ARCH = os.environ.get("GLYPHDUMP_ARCH") or first_arch_of("secure_boot_uboot")
with open(os.path.join(ROOT, "tests", "firmware", "expected", "no-font-service.txt"),
          encoding="ascii") as f:
    ANSWER = f.read()


class UBootSecureBoot(unittest.TestCase):
    def test_signed_runs_unsigned_is_refused_and_leaves_no_image_loaded(self):
        image = image_path(ARCH)
        with tempfile.TemporaryDirectory() as keys:
            own = secureboot.make_key(keys, "own")
            signed = os.path.join(keys, "signed.efi")
            secureboot.sign(*own, image, signed)
            ran, unsigned = secureboot.run_images(
                runner.Request(arch=ARCH, firmware=UBOOT, timeout=300), [signed, image], [own[1]])
        self.assertEqual(ran.exit_code, Exit.SUCCESS, ran.message)
        self.assertEqual(ran.text, ANSWER)
        self.assertEqual(unsigned.exit_code, Exit.REFUSED, unsigned.message)
        self.assertEqual(unsigned.message, "the firmware refused the image: Security Violation")

        text = unsigned.console_text
        counts = [int(count) for count in LOADED.pattern.findall(text)]
        self.assertEqual(len(counts), 2, "the stand-in's count at its start and after the "
                                         "refusal")
        # The stand-in itself stands loaded; -1 is a count the firmware refused to give.
        self.assertGreater(counts[0], 0, "the stand-in could not count the loaded images")
        self.assertIn("Security Violation", REFUSED.pattern.findall(text))
        self.assertEqual(counts[1], counts[0],
                         "the image U-Boot refused stays loaded: its handle was not unloaded")


if __name__ == "__main__":
    unittest.main(verbosity=2)

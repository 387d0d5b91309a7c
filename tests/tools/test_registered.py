#!/usr/bin/python3
"""Every pair of the runner's records has its firmware tests among those
`make test` runs: read from ctest itself, so that a pair that drops out of
the build's list (or out of the architectures make asked for) fails here
rather than going unseen. Boots nothing."""

import os
import subprocess
import sys
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from glyphdump.firmware import ARCHS, EDK2, pairs, stick_pairs  # noqa: E402

# The host build whose tests are listed, and the architectures make test was
# asked to cover: "all", or the ARCH given.
BUILD = os.environ.get("GLYPHDUMP_CTEST_DIR", "")
ASKED = os.environ.get("GLYPHDUMP_TEST_ARCHS", "all").replace(";", " ").split()


def registered():
    """The tests `make test` runs (all but those labelled long), by name."""
    listing = subprocess.run(["ctest", "-N", "--label-exclude", "long"], cwd=BUILD,
                             capture_output=True, text=True, check=True).stdout
    return {line.split(":", 1)[1].strip() for line in listing.splitlines()
            if line.strip().startswith("Test") and "#" in line and ":" in line}


def expected(archs):
    """The firmware tests each record asks for: its image checks, its cases
    on each family, signing and Secure Boot where it has edk2, the stick on
    the stick pairs."""
    wanted = {}
    for arch, family in pairs():
        if arch not in archs:
            continue
        wanted[f"image.{arch}.checks"] = f"{arch}'s image checks"
        wanted[f"firmware.{arch}.{family}.cases"] = f"the {arch} {family} pair's cases"
        if family == EDK2:
            wanted[f"tools.{arch}.secure-boot"] = f"{arch}'s Secure Boot runs on edk2"
            wanted[f"tools.{arch}.sign"] = f"{arch}'s signing check"
    if any(arch in archs for arch, _ in stick_pairs()):
        wanted["tools.usb"] = "the stick's boots"
    return wanted


class RegisteredFirmwareTests(unittest.TestCase):
    def test_every_pair_of_the_records_has_its_firmware_tests(self):
        self.assertTrue(BUILD, "GLYPHDUMP_CTEST_DIR names no host build")
        archs = set(ARCHS) if "all" in ASKED else set(ASKED)
        self.assertTrue(archs <= set(ARCHS), f"make test asked for {ASKED}")
        names = registered()
        missing = {name: what for name, what in expected(archs).items() if name not in names}
        self.assertEqual(missing, {}, "firmware tests that make test does not run")


if __name__ == "__main__":
    unittest.main(verbosity=2)

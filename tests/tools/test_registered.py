#!/usr/bin/python3
"""Every pair of the runner's records has its firmware tests among those
`make test` runs (Secure Boot, and a stick's refusal under it, on the first
edk2 architecture there, Secure Boot on the others in `make test-long`): read
from ctest itself, so that a pair that drops out of the build's list (or out
of the architectures make asked for) fails here rather than going unseen.
Boots nothing."""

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


def registered(*selection):
    """The tests ctest selects by these options, by name: `make test` runs
    those not labelled long, `make test-long` those that are."""
    listing = subprocess.run(["ctest", "-N", *selection], cwd=BUILD,
                             capture_output=True, text=True, check=True).stdout
    return {line.split(":", 1)[1].strip() for line in listing.splitlines()
            if line.strip().startswith("Test") and "#" in line and ":" in line}


def expected(archs):
    """The firmware tests each record asks for, and whether make test must
    run them (or make test-long may): its image checks, its cases on each
    family, signing and Secure Boot where it has edk2, the stick on the stick
    pairs."""
    wanted, long = {}, {}
    edk2 = [arch for arch, family in pairs() if arch in archs and family == EDK2]
    for arch, family in pairs():
        if arch not in archs:
            continue
        wanted[f"image.{arch}.checks"] = f"{arch}'s image checks"
        wanted[f"firmware.{arch}.{family}.cases"] = f"the {arch} {family} pair's cases"
        if family == EDK2:
            where = wanted if arch == edk2[0] else long
            where[f"tools.{arch}.secure-boot"] = f"{arch}'s Secure Boot runs on edk2"
            if arch == edk2[0]:
                wanted[f"tools.{arch}.secure-boot-stick.refused"] = \
                    f"the {arch} stick's refusal under Secure Boot"
            wanted[f"tools.{arch}.sign"] = f"{arch}'s signing check"
    if any(arch in archs for arch, _ in stick_pairs()):
        wanted["tools.usb"] = "the stick's boots"
    return wanted, long


class RegisteredFirmwareTests(unittest.TestCase):
    def test_every_pair_of_the_records_has_its_firmware_tests(self):
        self.assertTrue(BUILD, "GLYPHDUMP_CTEST_DIR names no host build")
        archs = set(ARCHS) if "all" in ASKED else set(ASKED)
        self.assertTrue(archs <= set(ARCHS), f"make test asked for {ASKED}")
        wanted, long = expected(archs)
        names = registered("--label-exclude", "long")
        missing = {name: what for name, what in wanted.items() if name not in names}
        self.assertEqual(missing, {}, "firmware tests that make test does not run")
        names |= registered("--label-regex", "long")
        missing = {name: what for name, what in long.items() if name not in names}
        self.assertEqual(missing, {}, "firmware tests that neither make test nor make test-long runs")


if __name__ == "__main__":
    unittest.main(verbosity=2)

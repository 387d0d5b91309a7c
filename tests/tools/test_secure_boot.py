#!/usr/bin/python3
"""Under enforced Secure Boot on the real firmware: an image signed with a key
whose certificate is in db runs and prints the report of "Z" exactly; the same
image unsigned, or signed by a stranger's key, is refused (exit 5); SecureBoot
reads 1 in that boot. Keys are made here, for this run only."""

import os
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from glyphdump import runner, secureboot  # noqa: E402
from glyphdump.firmware import image_path  # noqa: E402

ARCH = os.environ.get("GLYPHDUMP_ARCH", "ia32")
with open(os.path.join(ROOT, "tests", "firmware", "expected", "report-Z.txt"),
          encoding="ascii") as f:
    REPORT = f.read()


class SecureBoot(unittest.TestCase):
    def test_signed_runs_and_unsigned_and_strangers_are_refused(self):
        image = image_path(ARCH)
        with tempfile.TemporaryDirectory() as keys:
            # As a user would: `make sign` with their key, their certificate as db.
            own = secureboot.make_key(keys, "own")
            stranger = secureboot.make_key(keys, "stranger")
            signed = os.path.join(keys, "signed.efi")
            strangers = os.path.join(keys, "strangers.efi")
            secureboot.sign(*own, image, signed)
            secureboot.sign(*stranger, image, strangers)
            outcome = secureboot.run_images(ARCH, [signed, image, strangers], db_certs=[own[1]])
        self.assertEqual(outcome.exit_code, runner.EXIT_SUCCESS, outcome.message)
        self.assertEqual(outcome.secure_boot, 1)

        ran = secureboot.result_of(outcome, 0)
        self.assertEqual(ran.exit_code, runner.EXIT_SUCCESS, ran.message)
        self.assertEqual(ran.raw, REPORT.replace("\n", "\r\n"))
        for index, what in ((1, "unsigned"), (2, "signed by a stranger")):
            refused = secureboot.result_of(outcome, index)
            self.assertEqual(refused.exit_code, runner.EXIT_REFUSED, what)
            self.assertEqual(refused.message, "the firmware refused the image: Access Denied",
                             what)
            self.assertEqual(refused.raw, "", what)


if __name__ == "__main__":
    unittest.main(verbosity=2)

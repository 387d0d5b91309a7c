#!/usr/bin/python3
"""What a user without root meets: a PATH without /usr/sbin, where Debian
keeps sfdisk. The stick is written all the same."""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from glyphdump.firmware import image_path  # noqa: E402

ARCH = os.environ.get("GLYPHDUMP_ARCH", "ia32")
# A user's PATH as Debian's login shell sets it.
USER_PATH = "/usr/local/bin:/usr/bin:/bin:/usr/games"


class UserPath(unittest.TestCase):
    def test_the_stick_is_written_with_a_users_path(self):
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "stick.img")
            entry = f"{ARCH}:{image_path(ARCH, 'boot/StartGlyphDump.efi')}:{image_path(ARCH)}"
            done = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "usb-image.py"),
                                   out, entry], capture_output=True, text=True,
                                  env={**os.environ, "PATH": USER_PATH})
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(os.listdir(folder), ["stick.img"])


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/python3
"""Under enforced Secure Boot on the real firmware, in the one boot that also
enrolls the keys: an image signed with a key whose certificate is in db runs
and prints the report of "Z" exactly; the same image unsigned, or signed by a
stranger's key, is refused (exit 5); an image's error status comes in the form
the shell path gives it. `glyphdump-run --secure-boot` takes the firmware from
$OVMF_CODE and $OVMF_VARS and never writes the store it is given; a store with
keys of its own is a bad request. Keys are made here, for this run only."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from glyphdump import runner, secureboot  # noqa: E402
from glyphdump.firmware import ARCHS, image_path  # noqa: E402

Exit = runner.Exit
ARCH = os.environ.get("GLYPHDUMP_ARCH", "ia32")
RUNNER = os.path.join(ROOT, "tools", "glyphdump-run")
with open(os.path.join(ROOT, "tests", "firmware", "expected", "report-Z.txt"),
          encoding="ascii") as f:
    REPORT = f.read()
# Debian's builds whose store comes with Microsoft's keys enrolled and Secure Boot on.
ENROLLED_STORES = {
    "x64": ("/usr/share/OVMF/OVMF_CODE_4M.ms.fd", "/usr/share/OVMF/OVMF_VARS_4M.ms.fd"),
    "aarch64": ("/usr/share/AAVMF/AAVMF_CODE.ms.fd", "/usr/share/AAVMF/AAVMF_VARS.ms.fd"),
}


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class SecureBoot(unittest.TestCase):
    def test_signed_runs_and_unsigned_and_strangers_are_refused(self):
        image = image_path(ARCH)
        with tempfile.TemporaryDirectory() as keys:
            # As a user would: `make sign` with their key, their certificate as db.
            own = secureboot.make_key(keys, "own")
            stranger = secureboot.make_key(keys, "stranger")
            signed, strangers, pool_check = (os.path.join(keys, name) for name in
                                             ("signed.efi", "strangers.efi", "pool-check.efi"))
            secureboot.sign(*own, image, signed)
            secureboot.sign(*stranger, image, strangers)
            secureboot.sign(*own, image_path(ARCH, "test-images/PoolCheck.efi"), pool_check)
            ran, unsigned, strangers, failed = secureboot.run_images(
                runner.Request(arch=ARCH), [signed, image, strangers, pool_check], [own[1]])

        self.assertEqual(ran.exit_code, Exit.SUCCESS, ran.message)
        self.assertEqual(ran.raw, REPORT.replace("\n", "\r\n"))
        self.assertEqual(ran.status, 0)
        for refused, what in ((unsigned, "unsigned"), (strangers, "signed by a stranger")):
            self.assertEqual(refused.exit_code, Exit.REFUSED, what)
            self.assertEqual(refused.message, "the firmware refused the image: Access Denied",
                             what)
            self.assertEqual(refused.raw, "", what)
        # PoolCheck without its driver returns Not Found, told at full width and in the
        # form the shell path tells a status.
        not_found = 1 << (ARCHS[ARCH].status_bits - 1) | 14
        self.assertEqual((failed.exit_code, failed.status), (Exit.IMAGE_ERROR, not_found))
        self.assertEqual(failed.message, f"the image returned status 0x{not_found:X}")

    def test_the_runner_takes_the_firmware_from_the_environment_and_copies_its_store(self):
        firmware = ARCHS[ARCH].firmware["edk2"]
        with tempfile.TemporaryDirectory() as folder:
            code, store = (shutil.copy(path, folder) for path in (firmware.code, firmware.vars))
            before = digest(store)
            result = subprocess.run([sys.executable, RUNNER, "--arch", ARCH, "--secure-boot"],
                                    capture_output=True, text=True, timeout=600,
                                    env={**os.environ, "OVMF_CODE": code, "OVMF_VARS": store})
            self.assertEqual(digest(store), before, "the given store was written")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, REPORT)

    @unittest.skipUnless(ARCH in ENROLLED_STORES, "Debian ships no store with keys for it")
    def test_a_store_with_keys_of_its_own_is_a_bad_request(self):
        code, store = ENROLLED_STORES[ARCH]
        result = secureboot.run(runner.Request(arch=ARCH, code=code, vars=store))
        self.assertEqual(result.exit_code, Exit.USAGE, result.message)
        self.assertIn("Secure Boot is on already in this variable store", result.message)
        self.assertIn("the firmware booted nothing", result.message, "told at once, no stall")
        self.assertIn("Access Denied", result.message, "the firmware's own answer is named")


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/python3
"""Under enforced Secure Boot on the real firmware, in the one boot that also
enrolls the keys: an image signed with a key whose certificate is in db runs
and prints the report of "Z" exactly; the same image unsigned, or signed by a
stranger's key, is refused (exit 5); an image's error status comes in the form
the shell path gives it; the files the request names are on the volume.
Through the command line, as a user runs it: `--secure-boot` signs a copy of
the image with a throwaway key, writes neither the image nor the store it is
given, and --expect and --png work on what ran; `--db-cert` enrolls the
user's certificate and runs their image as given; a store with keys of its
own, taken from $OVMF_CODE and $OVMF_VARS, is a bad request. Keys are made
here, for this run only."""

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
from glyphdump.exits import Exit  # noqa: E402
from glyphdump.firmware import ARCHS, EDK2, first_arch_of, image_path  # noqa: E402

ARCH = os.environ.get("GLYPHDUMP_ARCH") or first_arch_of("secure_boot")
RUNNER = os.path.join(ROOT, "tools", "glyphdump-run")
with open(os.path.join(ROOT, "tests", "firmware", "expected", "report-Z.txt"),
          encoding="ascii") as f:
    REPORT = f.read()
# The command line's paths are the same on every architecture: they are run
# through it on one alone (the records choose it; run by hand, this one), each
# edk2 Secure Boot boot costing 5 to 7 s.
COMMAND_LINE_ARCH = os.environ.get("GLYPHDUMP_COMMAND_LINE_ARCH", ARCH)
# The store that comes with its maker's keys enrolled and Secure Boot on, where Debian has one.
MAKERS_KEYS = ARCHS[ARCH].firmware[EDK2].makers_keys


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def glyphdump_run(*arguments, env=None):
    return subprocess.run([sys.executable, RUNNER, "--arch", ARCH, "--secure-boot", *arguments],
                          capture_output=True, text=True, timeout=600, env=env)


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
            # The files a request names (--file) go on the volume under Secure Boot too.
            keep = os.path.join(keys, "keep")
            ran, unsigned, strangers, failed = secureboot.run_images(
                runner.Request(arch=ARCH, files=[own[1]], keep=keep),
                [signed, image, strangers, pool_check], [own[1]])
            with_file = os.path.join(keep, "volume", os.path.basename(own[1]))
            self.assertTrue(os.path.isfile(with_file) and digest(with_file) == digest(own[1]),
                            "the request's file did not reach the volume")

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

    @unittest.skipUnless(MAKERS_KEYS, f"Debian has no {ARCH} store with its maker's keys")
    def test_a_store_with_keys_of_its_own_is_a_bad_request(self):
        code, store = MAKERS_KEYS
        result = glyphdump_run(env={**os.environ, "OVMF_CODE": code.path, "OVMF_VARS": store.path})
        self.assertEqual(result.returncode, Exit.USAGE,
                         result.stderr or "it ran: not on the store $OVMF_VARS names")
        self.assertIn("Secure Boot is on already in this variable store", result.stderr)
        self.assertIn("the firmware booted nothing", result.stderr, "told at once, no stall")
        self.assertIn("Access Denied", result.stderr, "the firmware's own answer is named")


@unittest.skipUnless(ARCH == COMMAND_LINE_ARCH, f"the command line is run on {COMMAND_LINE_ARCH}")
class CommandLine(unittest.TestCase):
    def test_secure_boot_signs_a_copy_and_expect_and_png_check_what_ran(self):
        firmware = ARCHS[ARCH].firmware["edk2"]
        with tempfile.TemporaryDirectory() as folder:
            code, store = (shutil.copy(file.path, folder) for file in (firmware.code, firmware.vars))
            expected, png = os.path.join(folder, "expected.txt"), os.path.join(folder, "z.png")
            # A sound report that differs from the real one in one green byte.
            first_row = "0000000000000000   0000000000000000   0000000000000000"
            other_row = "0000000000000000   0000000000000001   0000000000000000"
            with open(expected, "w", encoding="ascii") as f:
                f.write(REPORT.replace(first_row, other_row, 1))
            given = (store, image_path(ARCH))
            before = [digest(path) for path in given]
            result = glyphdump_run("--code", code, "--vars", store, "--expect", expected,
                                   "--png", png, "--scale", "2")
            self.assertEqual([digest(path) for path in given], before,
                             "the given store or image was written")
            # Exit 6 only comes after the signed copy ran and returned success.
            self.assertEqual(result.returncode, Exit.DIFFERS, result.stderr)
            self.assertIn(f"-{other_row}\n+{first_row}", result.stderr)
            self.assertRegex(result.stderr, r"\b1 pixels? differs? from ")
            from PIL import Image  # Debian's python3-pil
            with Image.open(png) as picture:  # the glyph, the expected one and their difference
                self.assertGreater(picture.size[0], 3 * 16)
        self.assertEqual(result.stdout, REPORT)

    def test_db_cert_enrolls_the_users_certificate_and_runs_their_image_as_given(self):
        with tempfile.TemporaryDirectory() as folder:
            own = secureboot.make_key(folder, "own")
            signed, keep = os.path.join(folder, "signed.efi"), os.path.join(folder, "keep")
            secureboot.sign(*own, image_path(ARCH), signed)
            result = glyphdump_run("--db-cert", own[1], "--image", signed, "--keep", keep,
                                   "--file", own[1])
            # Signed once more with a throwaway key, enrolled in place of ours, it would
            # run too: only its bytes tell.
            volume = os.path.join(keep, "volume")
            on_volume = {digest(os.path.join(path, name))
                         for path, _, names in os.walk(volume) for name in names}
            ran_as_given = digest(signed) in on_volume
            # --file puts a file on the volume under Secure Boot too.
            with_file = os.path.isfile(os.path.join(volume, os.path.basename(own[1])))
        self.assertEqual(result.returncode, Exit.SUCCESS, result.stderr)
        self.assertTrue(with_file, "--file did not reach the volume")
        self.assertEqual(result.stdout, REPORT)
        self.assertTrue(ran_as_given, "the volume holds no byte-exact copy of the image given")


if __name__ == "__main__":
    unittest.main(verbosity=2)

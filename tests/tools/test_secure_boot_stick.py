#!/usr/bin/python3
"""A stick under enforced Secure Boot, as `glyphdump-run --disk IMAGE
--secure-boot` boots it (on x64, or the architecture $GLYPHDUMP_ARCH
names): signed as `make usb SIGN=1` signs it, it runs against its own
\\GlyphDump.cer and saves a report that glyphdump-check passes; the same stick
with an unsigned start-up image is refused by the firmware (exit 5, the
firmware's line), and with an unsigned GlyphDump.efi by the stick (exit 5,
the stick's line). Each run says on stderr how Secure Boot stood and which db
certificate it trusted; a store with keys of its own is a bad request. Two
boots a run: labelled long, but for the firmware's refusal on the quickest edk2
architecture, which make test boots (-k firmware_refuses)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from glyphdump.exits import Exit  # noqa: E402
from glyphdump.firmware import ARCHS, EDK2, first_arch_of, image_path  # noqa: E402

# On the pair whose store has its maker's keys (the records': x64).
ARCH = os.environ.get("GLYPHDUMP_ARCH") or first_arch_of("secure_boot_stick")
MAKERS_KEYS = ARCHS[ARCH].firmware[EDK2].makers_keys
RUNNER = os.path.join(ROOT, "tools", "glyphdump-run")
CHECK = os.path.join(ROOT, "tools", "glyphdump-check")
EXPECTED = os.path.join(ROOT, "tests", "firmware", "expected", "report-Z.txt")
VOLUME = "@@1M"  # the stick's EFI System Partition starts 1 MiB in
STARTUP, GLYPHDUMP = image_path(ARCH, "boot/StartGlyphDump.efi"), image_path(ARCH)
NOTICE = re.compile(r"^glyphdump-run: Secure Boot enforced \(SecureBoot 1, SetupMode 0 after "
                    r"enrolling\); db certificate: .*CN = \"?GlyphDump test db\"? "
                    r"\(SHA-256 ([0-9A-F:]+)\)$", re.M)


def fingerprint(cert):
    out = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"],
                         capture_output=True, text=True, check=True).stdout
    return out.strip().split("=", 1)[1]


class StickUnderSecureBoot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="secure-boot-stick.")
        key, cert = os.path.join(cls.folder, "db.key"), os.path.join(cls.folder, "db.crt")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=GlyphDump test db/", "-keyout", key, "-out", cert],
                       capture_output=True, check=True)
        cls.cert = cert
        cls.signed = os.path.join(cls.folder, "signed.img")
        subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "usb-image.py"),
                        cls.signed, f"{ARCH}:{STARTUP}:{GLYPHDUMP}", "--sign", key, cert],
                       check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def stick_with(self, name, unsigned_file, on_stick):
        disk = shutil.copy(self.signed, os.path.join(self.folder, name))
        subprocess.run(["mcopy", "-o", "-i", disk + VOLUME, unsigned_file, on_stick], check=True)
        return disk

    def run_stick(self, disk, *options):
        keep = os.path.join(self.folder, "keep-" + os.path.basename(disk))
        done = subprocess.run([sys.executable, RUNNER, "--arch", ARCH, "--disk", disk,
                               "--secure-boot", "--keep", keep, *options],
                              capture_output=True, text=True, timeout=600)
        return done, keep

    def test_the_signed_stick_runs_against_its_own_certificate_and_saves(self):
        done, keep = self.run_stick(self.signed)
        self.assertEqual(done.returncode, Exit.SUCCESS, done.stderr)
        notice = NOTICE.findall(done.stderr)
        self.assertEqual(notice, [fingerprint(self.cert)], done.stderr)
        report = os.path.join(self.folder, "glyphdump-report.txt")
        subprocess.run(["mcopy", "-n", "-i", os.path.join(keep, "signed.img") + VOLUME,
                        "::/glyphdump-report.txt", report], check=True)
        checked = subprocess.run([sys.executable, CHECK, report, "--expect", EXPECTED],
                                 capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def assert_refused(self, unsigned, on_stick, said):
        """The signed stick with unsigned in place of on_stick is refused:
        exit 5, said (a pattern) on stderr, the notice, no report."""
        disk = self.stick_with(on_stick.replace("/", "-").strip(":-") + ".img", unsigned, on_stick)
        done, _ = self.run_stick(disk, "--db-cert", self.cert)
        self.assertEqual(done.returncode, Exit.REFUSED, done.stderr)
        self.assertRegex(done.stderr, re.compile(said, re.M))
        self.assertEqual(NOTICE.findall(done.stderr), [fingerprint(self.cert)])
        self.assertEqual(done.stdout, "")

    def test_the_firmware_refuses_an_unsigned_start_up_image(self):
        self.assert_refused(STARTUP, f"::/EFI/BOOT/{ARCHS[ARCH].boot_file}",
                            r"^glyphdump-run: the firmware refused the stick's start-up image: "
                            r"BdsDxe: failed to load Boot\w+ .*: Access Denied$")

    def test_the_stick_refuses_an_unsigned_glyphdump(self):
        self.assert_refused(GLYPHDUMP, "::/GlyphDump.efi",
                            r"^glyphdump-run: the stick said: Secure Boot refused "
                            r"\\GlyphDump\.efi: Access Denied$")

    @unittest.skipUnless(MAKERS_KEYS, f"{ARCH}'s firmware has no store with its maker's keys")
    def test_a_store_with_keys_of_its_own_is_a_bad_request(self):
        done = subprocess.run(
            [sys.executable, RUNNER, "--arch", ARCH, "--disk", self.signed, "--secure-boot",
             "--code", MAKERS_KEYS[0].path, "--vars", MAKERS_KEYS[1].path],
            capture_output=True, text=True, timeout=600)
        self.assertEqual(done.returncode, Exit.USAGE, done.stderr)
        self.assertIn("Secure Boot is on already in this variable store", done.stderr)
        self.assertNotIn("Secure Boot enforced", done.stderr, "no keys of ours were enrolled")

    def test_a_stick_without_a_certificate_needs_db_cert(self):
        disk = shutil.copy(self.signed, os.path.join(self.folder, "no-cert.img"))
        subprocess.run(["mdel", "-i", disk + VOLUME, "::/GlyphDump.cer"], check=True)
        done, _ = self.run_stick(disk)
        self.assertEqual(done.returncode, Exit.USAGE, done.stderr)
        self.assertIn("holds no \\GlyphDump.cer", done.stderr)
        self.assertIn("--db-cert", done.stderr)


if __name__ == "__main__":
    # $GLYPHDUMP_ONLY: the tests whose names hold it, as -k picks them.
    only = os.environ.get("GLYPHDUMP_ONLY")
    unittest.main(verbosity=2, argv=sys.argv + (["-k", only] if only else []))

#!/usr/bin/python3
"""Secure Boot's unusual answers, on a fake QEMU (tests/tools/fake_qemu.py)
that shows each boot's planned console: the keys and the signatures are
made for real, nothing boots. A firmware that stays in setup mode once PK is
enrolled, or does not take a key, cannot enforce Secure Boot: a bad request,
whatever the image did, with no notice that Secure Boot was on. An image, or
a stick, that the firmware refused tells how Secure Boot stood in its notice,
which the command line prints before the refusal.
A stick (--disk --secure-boot) is enrolled from its own \\GlyphDump.cer unless
a certificate is given, boots on the store its enrollment left, and --keep
keeps that enrollment's boot apart from the stick's, with no private key."""

import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from glyphdump import runner, secureboot  # noqa: E402
from glyphdump.exits import Exit  # noqa: E402
from glyphdump.firmware import ARCHS, EDK2, image_path  # noqa: E402
import fake_qemu  # noqa: E402
from fake_qemu import Boot, FakeQemu  # noqa: E402
import script_module  # noqa: E402

ARCH = os.environ.get("GLYPHDUMP_ARCH", "ia32")
USB_IMAGE = os.path.join(ROOT, "scripts", "usb-image.py")
RUNNER = os.path.join(ROOT, "tools", "glyphdump-run")
VOLUME = "@@1M"  # the stick's EFI System Partition starts 1 MiB in
FIRMWARE_REFUSED = ('BdsDxe: failed to load Boot0001 "UEFI Misc Device" from '
                    'PciRoot(0x0)/Pci(0x1,0x0): Access Denied')


def stand_in(after="1 0", enrolled=("Success", "Success", "Success"), image=None):
    """The stand-in's console: the keys enrolled as enrolled says, SecureBoot
    and SetupMode read as after says, then the image's own lines, if any."""
    lines = ["@@secure-boot 0 setup-mode 1@@", "@@images loaded 1@@", "@@command 1@@"]
    lines += [f"@@enrolled {index} [{status}]@@" for index, status in enumerate(enrolled)]
    secure_boot, setup_mode = after.split()
    lines.append(f"@@secure-boot {secure_boot} setup-mode {setup_mode}@@")
    if image is not None:
        lines += ["@@command 2@@", image]
    return ("\n".join(lines + ["@@commands done@@"]) + "\n").encode()


def stick(*lines):
    """The stick's console: its start-up image's lines, and its prompt."""
    said = [line if line.startswith("|") else "GlyphDump: " + line for line in lines]
    said.append("GlyphDump: press a key to return to the firmware (it returns by itself in 60 s)")
    return ("\n".join(line.lstrip("|") for line in said) + "\n").encode()


def fingerprint(cert):
    out = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"],
                         capture_output=True, text=True, check=True).stdout
    return out.strip().split("=", 1)[1]


def der(cert):
    return subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"],
                          capture_output=True, check=True).stdout


def notice(subject, cert_fingerprint):
    return (f"Secure Boot enforced (SecureBoot 1, SetupMode 0 after enrolling); db certificate: "
            f"CN = {subject} (SHA-256 {cert_fingerprint})")


def cannot_enforce(gave, read):
    return (Exit.USAGE, f"the {ARCH} firmware cannot enforce Secure Boot: enrolling db, KEK, PK "
                        f"gave {gave}; SecureBoot and SetupMode then read {read}")


REPORT = "This is [8]x[19]\n *\n"
ALL_TAKEN = "Success, Success, Success"


@unittest.skipUnless(EDK2 in ARCHS[ARCH].firmware, f"{ARCH} has no edk2 firmware")
class Answers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="secure-boot-answers.")
        cls.code, cls.vars = fake_qemu.edk2_files(cls.folder)
        cls.own = secureboot.make_key(cls.folder, "own")
        cls.other = secureboot.make_key(cls.folder, "other")
        # A stick as make usb SIGN=1 writes it: its own certificate on it.
        cls.disk = os.path.join(cls.folder, "glyphdump-usb.img")
        subprocess.run([sys.executable, USB_IMAGE, cls.disk,
                        f"{ARCH}:{image_path(ARCH, 'boot/StartGlyphDump.efi')}:{image_path(ARCH)}",
                        "--sign", *cls.own], check=True)
        # Each run's throwaway PK and KEK, made once here: which keys they are
        # tells nothing, and each takes a while to make.
        made, once = {}, os.path.join(cls.folder, "once")
        os.mkdir(once)
        make_key = secureboot.make_key

        def made_once(folder, name):
            if name not in made:
                made[name] = make_key(once, name)
            return tuple(shutil.copy(path, folder) for path in made[name])
        patch = mock.patch.object(secureboot, "make_key", made_once)
        patch.start()
        cls.addClassCleanup(patch.stop)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.folder], check=True)

    def request(self, **fields):
        return runner.Request(arch=ARCH, firmware=EDK2, code=self.code, vars=self.vars, **fields)

    def test_an_image_runs_only_where_the_enrollment_turned_secure_boot_on(self):
        ran = REPORT.replace("\n", "\r\n") + "@@status 0x0000000000000000@@"
        own = notice("GlyphDump throwaway own", fingerprint(self.own[1]))
        # the stand-in's console -> the exit, the message, whether the notice is told
        cases = {
            "enforced, it runs": (stand_in(image=ran), Exit.SUCCESS, "", True),
            "enforced, it is refused": (
                stand_in(image="@@refused [Access Denied]@@\n@@images loaded 1@@"),
                Exit.REFUSED, "the firmware refused the image: Access Denied", True),
            "enforced, its error": (stand_in(image="@@status 0x800000000000000E@@"),
                                    Exit.IMAGE_ERROR,
                                    "the image returned status 0x800000000000000E", True),
            # A firmware that keeps setup mode after PK checks no signature: that the
            # image ran tells nothing.
            "setup mode kept after PK": (stand_in("1 1", image=ran),
                                         *cannot_enforce(ALL_TAKEN, "1 and 1"), False),
            "Secure Boot off after PK": (stand_in("0 0", image=ran),
                                         *cannot_enforce(ALL_TAKEN, "0 and 0"), False),
            "nothing read after PK": (stand_in("-1 -1", image=ran),
                                      *cannot_enforce(ALL_TAKEN, "-1 and -1"), False),
            "PK not taken": (stand_in("0 1", ("Success", "Success", "Security Violation")),
                             *cannot_enforce("Success, Success, Security Violation", "0 and 1"),
                             False),
            "the stand-in stopped while enrolling": (
                b"@@secure-boot 0 setup-mode 1@@\n@@images loaded 1@@\n@@command 1@@\n",
                Exit.BOOT_FAILED, "the stand-in did not finish enrolling the keys (--keep DIR "
                                  "keeps the console log)", False),
        }
        for name, (console, code, message, told) in cases.items():
            with self.subTest(name), FakeQemu(Boot(console)) as fake:
                result = secureboot.run(self.request(), db_cert=self.own[1])
                self.assertEqual((result.exit_code, result.message), (code, message))
                self.assertEqual(result.notice, own if told else "")
                self.assertEqual(len(fake.boots), 1)

    def test_a_stick_is_enrolled_from_its_own_certificate_unless_one_is_given(self):
        saved = stick("running \\GlyphDump.efi", "|" + REPORT.rstrip("\n"),
                      "\\GlyphDump.efi returned Success",
                      "the report is saved as \\glyphdump-report.txt on this volume")
        own, other = self.own[1], self.other[1]
        # the certificate given -> the one enrolled, the one not, its subject's name
        cases = {"the stick's own": (None, own, other, "own"),
                 "one given": (other, other, own, "other")}
        for name, (given, enrolled, not_enrolled, subject) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as keep, \
                    FakeQemu(Boot(stand_in()), Boot(saved)) as fake:
                result = secureboot.run_disk(self.request(mode=runner.BootDisk(self.disk), keep=keep), given)
                self.assertEqual((result.exit_code, result.message), (Exit.SUCCESS, ""))
                self.assertEqual(result.notice,
                                 notice("GlyphDump throwaway " + subject, fingerprint(enrolled)))
                with open(os.path.join(keep, "enrollment", "volume", "db.auth"), "rb") as f:
                    db = f.read()
                self.assertIn(der(enrolled), db, "the certificate enrolled as db")
                self.assertNotIn(der(not_enrolled), db)
                # The stick boots on the store the enrollment left, and on a copy of the disk.
                enrollment, booted = fake.boots
                self.assertEqual(booted.store, enrollment.store + b" and written by a boot")
                self.assertEqual(os.path.basename(booted.volume), os.path.basename(self.disk))
                self.assertNotEqual(booted.volume, self.disk)

    def test_keep_keeps_the_enrollment_apart_and_no_private_key(self):
        saved = stick("running \\GlyphDump.efi", "\\GlyphDump.efi returned Success",
                      "the report is saved as \\glyphdump-report.txt on this volume")
        enrolled = stand_in()
        # the second boot (the stick's), if any -> the exit and what --keep holds
        disk = os.path.basename(self.disk)
        enrollment = {"enrollment/console.log", "enrollment/qemu-command.txt",
                      "enrollment/volume/db.auth", "enrollment/volume/KEK.auth",
                      "enrollment/volume/PK.auth", "enrollment/volume/launch.txt",
                      f"enrollment/volume/EFI/BOOT/{ARCHS[ARCH].boot_file}"}
        cases = {
            "the stick ran": ([Boot(enrolled), Boot(saved)], Exit.SUCCESS,
                              enrollment | {"console.log", "qemu-command.txt", disk}),
            "setup mode kept after PK": ([Boot(stand_in("1 1"))], Exit.USAGE, enrollment),
        }
        for name, (boots, code, kept) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as keep, \
                    FakeQemu(*boots):
                result = secureboot.run_disk(self.request(mode=runner.BootDisk(self.disk), keep=keep))
                self.assertEqual(result.exit_code, code, result.message)
                files = {os.path.relpath(os.path.join(top, name), keep)
                         for top, _, names in os.walk(keep) for name in names}
                self.assertEqual(files, kept)
                with open(os.path.join(keep, "enrollment", "console.log"), "rb") as f:
                    self.assertEqual(f.read(), boots[0].console.replace(b"\n", b"\r\n"))
                if len(boots) > 1:
                    with open(os.path.join(keep, "console.log"), "rb") as f:
                        self.assertEqual(f.read(), boots[1].console.replace(b"\n", b"\r\n"))
                for path in files:
                    with open(os.path.join(keep, path), "rb") as f:
                        self.assertNotIn(b"PRIVATE KEY", f.read(), path)

    def test_a_refused_stick_tells_how_secure_boot_stood(self):
        own = notice("GlyphDump throwaway own", fingerprint(self.own[1]))
        # the stick's boot -> the exit and message
        cases = {
            "GlyphDump refused by the stick": (
                Boot(stick("Secure Boot refused \\GlyphDump.efi: Access Denied")),
                Exit.REFUSED, "the stick said: Secure Boot refused \\GlyphDump.efi: Access Denied"),
            "the start-up image refused by the firmware": (
                Boot((FIRMWARE_REFUSED + "\nBdsDxe: No bootable option or device was found.\n")
                     .encode(), fails=(Exit.BOOT_FAILED, "the firmware booted nothing "
                                                         '("UEFI Misc Device": Access Denied)')),
                Exit.REFUSED, f"the firmware refused the stick's start-up image: "
                              f"{FIRMWARE_REFUSED}"),
        }
        for name, (boot, code, message) in cases.items():
            with self.subTest(name), FakeQemu(Boot(stand_in()), boot):
                result = secureboot.run_disk(self.request(mode=runner.BootDisk(self.disk)))
                self.assertEqual((result.exit_code, result.message), (code, message))
                self.assertEqual(result.notice, own)

    def test_the_command_line_prints_the_notice_before_the_refusal(self):
        tool = script_module.load(RUNNER, "glyphdump_run")
        own = notice("GlyphDump throwaway own", fingerprint(self.own[1]))
        refused_image = stand_in(image="@@refused [Access Denied]@@\n@@images loaded 1@@")
        refused_by_stick = stick("Secure Boot refused \\GlyphDump.efi: Access Denied")
        files = ["--code", self.code, "--vars", self.vars, "--db-cert", self.own[1]]
        # the arguments, the boots -> the refusal's line
        cases = {
            "an image": (files, [Boot(refused_image)],
                         "the firmware refused the image: Access Denied"),
            "a stick": (files + ["--disk", self.disk], [Boot(stand_in()), Boot(refused_by_stick)],
                        "the stick said: Secure Boot refused \\GlyphDump.efi: Access Denied"),
        }
        for name, (arguments, boots, refusal) in cases.items():
            out, err = io.StringIO(), io.StringIO()
            with self.subTest(name):
                with FakeQemu(*boots), contextlib.redirect_stdout(out), \
                        contextlib.redirect_stderr(err):
                    code = tool.main(["--arch", ARCH, "--secure-boot", *arguments])
                self.assertEqual((code, out.getvalue(), err.getvalue()),
                                 (Exit.REFUSED, "",
                                  f"glyphdump-run: {own}\nglyphdump-run: {refusal}\n"))

    def test_a_stick_without_its_certificate_boots_nothing(self):
        bare = os.path.join(self.folder, "bare.img")
        subprocess.run(["cp", self.disk, bare], check=True)
        subprocess.run(["mdel", "-i", bare + VOLUME, "::/GlyphDump.cer"], check=True)
        with FakeQemu() as fake:
            result = secureboot.run_disk(self.request(mode=runner.BootDisk(bare)))
        self.assertEqual(result.exit_code, Exit.USAGE)
        self.assertIn("holds no \\GlyphDump.cer", result.message)
        self.assertEqual((fake.boots, result.notice), ([], ""))


if __name__ == "__main__":
    unittest.main(verbosity=2)

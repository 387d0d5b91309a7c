#!/usr/bin/python3
"""The stick `make usb` wrote, booted as it is by the firmware's own
removable-media boot, on edk2 (IA32) and on U-Boot (AArch64): the report is
shown and saved as \\glyphdump-report.txt, byte for byte what the console
showed; the stick for every architecture boots on both by the name its
start-up image looks for; a read-only stick, and one without GlyphDump, say
so in a line of their own and the firmware goes on, as does one whose
GlyphDump is damaged. And the stick as built, read back with the tools that
wrote it: the GPT, the FAT volume's files, the same bytes from a second build."""

import json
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
from glyphdump.firmware import ARCHS as RECORDS  # noqa: E402
from glyphdump.firmware import EXPECTED_ANSWER, UBOOT, image_path, stick_pairs  # noqa: E402

RUNNER = os.path.join(ROOT, "tools", "glyphdump-run")
CHECK = os.path.join(ROOT, "tools", "glyphdump-check")
EXPECTED = os.path.join(ROOT, "tests", "firmware", "expected")
# The pairs the stick is booted on (the records'), and what each firmware answers for "Z".
STICKS = [(arch, family, EXPECTED_ANSWER[family]) for arch, family in stick_pairs()]
# The stick pair on U-Boot, whose answers on the stick are U-Boot's own.
UBOOT_STICK = next(arch for arch, family in stick_pairs() if family == UBOOT)
ARCHS = os.environ.get("GLYPHDUMP_USB_ARCHS", " ".join(arch for arch, _, _ in STICKS)).split()
VOLUME = "@@1M"  # the stick's EFI System Partition starts 1 MiB in
# The stick for every architecture, when the build made one (all architectures built).
ALL_STICK = os.environ.get("GLYPHDUMP_USB_ALL")
USB_IMAGE = os.path.join(ROOT, "scripts", "usb-image.py")
MTOOLS_ENV = {**os.environ, "MTOOLS_SKIP_CHECK": "1"}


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
        # The stick for every architecture where there is one, found by the
        # name its start-up image looks for; else each architecture's own.
        for arch, family, answer in STICKS:
            if arch not in ARCHS:
                continue
            disk = ALL_STICK or stick(arch)
            image = f"\\GlyphDump{RECORDS[arch].boot_name}.efi" if ALL_STICK else \
                "\\GlyphDump.efi"
            with self.subTest(arch=arch, firmware=family, stick=disk), \
                    tempfile.TemporaryDirectory() as keep:
                result = subprocess.run(
                    [sys.executable, RUNNER, "--arch", arch, "--firmware", family,
                     "--disk", disk, "--keep", keep],
                    capture_output=True, text=True, timeout=300)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, expected(answer))
                # The stick's own lines, on stderr.
                self.assertEqual(result.stderr.splitlines(), [
                    f"GlyphDump: {image} returned Success",
                    "GlyphDump: the report is saved as \\glyphdump-report.txt on this volume"])
                kept = os.path.join(keep, os.path.basename(disk))
                self.assertLess(os.stat(kept).st_blocks * 512, 8 << 20, "the kept disk is sparse")
                self.assertEqual(os.path.getsize(kept), os.path.getsize(disk))
                report = saved_report(kept, keep)
                self.assertIsNotNone(report, "no \\glyphdump-report.txt on the stick")
                with open(report, "rb") as f:
                    saved = f.read()
                self.assertEqual(saved[:2], b"\xff\xfe", "UCS-2 behind a byte-order mark")
                # Byte for byte what the console showed, with its CR LF.
                self.assertEqual(saved[2:].decode("utf-16-le"),
                                 result.stdout.replace("\n", "\r\n"))
                checked = subprocess.run([sys.executable, CHECK, report, "--expect",
                                          os.path.join(EXPECTED, answer)],
                                         capture_output=True, text=True)
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    @unittest.skipUnless(UBOOT_STICK in ARCHS, f"booted on U-Boot for {UBOOT_STICK}")
    def test_a_stick_that_cannot_keep_the_report_says_why(self):
        result = runner.run(runner.Request(arch=UBOOT_STICK, firmware=UBOOT, timeout=300,
                                           mode=runner.BootDisk(stick(UBOOT_STICK),
                                                                read_only=True)))
        self.assertEqual(result.exit_code, Exit.IMAGE_ERROR, result.message)
        self.assertEqual(result.text, expected("no-font-service.txt"), "still shown")
        # U-Boot's own answer when it cannot create the file on a read-only disk.
        self.assertEqual(result.message, "the stick said: the report could not be saved on "
                                         "this volume: Not Found")

    @unittest.skipUnless(UBOOT_STICK in ARCHS, f"booted on U-Boot for {UBOOT_STICK}")
    def test_a_stick_without_a_sound_glyphdump_says_so(self):
        # what is done to the stick's GlyphDump.efi -> what the stick says
        cases = {
            "removed": (["mdel"], f"neither \\GlyphDump{RECORDS[UBOOT_STICK].boot_name}.efi "
                                  "nor \\GlyphDump.efi is on this volume"),
            "damaged": (["mcopy", "-o", os.path.join(ROOT, "README.md")],
                        "\\GlyphDump.efi could not be loaded: "),
        }
        for what, (change, said) in cases.items():
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                disk = shutil.copy(stick(UBOOT_STICK), folder)
                subprocess.run([change[0], "-i", disk + VOLUME, *change[1:], "::/GlyphDump.efi"],
                               check=True)
                result = runner.run(runner.Request(arch=UBOOT_STICK, firmware=UBOOT, keep=folder,
                                                   mode=runner.BootDisk(disk), timeout=300))
                self.assertIsNone(saved_report(result.kept_disk, folder))
                self.assertEqual(result.exit_code, Exit.IMAGE_ERROR, result.message)
                self.assertTrue(result.message.startswith("the stick said: " + said),
                                result.message)
                # The wait the README promises before the firmware is given back.
                self.assertIn(b"GlyphDump: press a key to return to the firmware (it returns "
                              b"by itself in 60 s)", result.console, "the firmware is given back")


def sfdisk():
    """sfdisk, which is in /usr/sbin, off a user's PATH."""
    return shutil.which("sfdisk") or shutil.which("sfdisk", path="/usr/sbin:/sbin")


class StickAsBuilt(unittest.TestCase):
    """What `make usb` writes, read back with sfdisk and mtools: no boot."""

    def sticks(self):
        found = [(arch, stick(arch), [arch]) for arch in ARCHS if os.path.isfile(stick(arch))]
        if ALL_STICK:
            found.append(("all", ALL_STICK, list(RECORDS)))
        self.assertTrue(found, "no stick was built")
        return found

    def test_the_gpt_holds_one_aligned_efi_system_partition(self):
        for name, disk, _ in self.sticks():
            with self.subTest(stick=name):
                done = subprocess.run([sfdisk(), "--json", disk], capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stderr)
                table = json.loads(done.stdout)["partitiontable"]
                self.assertEqual(table["label"], "gpt")
                self.assertEqual(table["sectorsize"], 512)
                size = os.path.getsize(disk)
                self.assertEqual(table["lastlba"], size // 512 - 34, "the backup GPT at the end")
                (partition,) = table["partitions"]
                self.assertEqual(partition["type"], "C12A7328-F81F-11D2-BA4B-00A0C93EC93B",
                                 "an EFI System Partition")
                self.assertEqual(partition["name"], "GlyphDump")
                start, sectors = (partition[key] for key in ("start", "size"))
                self.assertEqual(start * 512 % (1 << 20), 0, "1 MiB aligned")
                self.assertEqual(start + sectors - 1, table["lastlba"],
                                 "to the end of the usable disk")
                verified = subprocess.run([sfdisk(), "--verify", disk], capture_output=True,
                                          text=True)
                self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
                self.assertIn("No errors detected.", verified.stdout)

    def test_the_volume_holds_each_start_up_image_and_its_glyphdump(self):
        for name, disk, archs in self.sticks():
            with self.subTest(stick=name):
                done = subprocess.run(["mdir", "-/", "-b", "-i", disk + VOLUME, "::/"],
                                      capture_output=True, text=True, env=MTOOLS_ENV)
                self.assertEqual(done.returncode, 0, done.stderr)
                many = len(archs) > 1
                files = {f"::/EFI/BOOT/{RECORDS[arch].boot_file}" for arch in archs} | {
                    f"::/GlyphDump{RECORDS[arch].boot_name if many else ''}.efi"
                    for arch in archs}
                listed = {line.rstrip("/") for line in done.stdout.split()}
                self.assertEqual(listed - {"::/EFI", "::/EFI/BOOT"}, files)
                for arch in archs:
                    for inside, built in ((f"::/EFI/BOOT/{RECORDS[arch].boot_file}",
                                           image_path(arch, os.path.join("boot",
                                                                         "StartGlyphDump.efi"))),
                                          (f"::/GlyphDump{RECORDS[arch].boot_name if many else ''}"
                                           ".efi", image_path(arch))):
                        copied = subprocess.run(["mcopy", "-n", "-i", disk + VOLUME, inside, "-"],
                                                capture_output=True, env=MTOOLS_ENV)
                        with open(built, "rb") as f:
                            self.assertEqual(copied.stdout, f.read(), f"{inside} is {built}")

    def test_the_same_images_give_the_same_bytes(self):
        for name, disk, archs in self.sticks():
            with self.subTest(stick=name), tempfile.TemporaryDirectory() as folder:
                entries = [f"{arch}:{image_path(arch, os.path.join('boot', 'StartGlyphDump.efi'))}"
                           f":{image_path(arch)}" for arch in archs]
                again = []
                for build in ("first", "second"):
                    out = os.path.join(folder, build, "glyphdump-usb.img")
                    subprocess.run([sys.executable, USB_IMAGE, out, *entries], check=True)
                    again.append(out)
                with open(disk, "rb") as built, open(again[0], "rb") as first, \
                        open(again[1], "rb") as second:
                    made = built.read()
                    self.assertTrue(made == first.read() == second.read(),
                                    "the same images wrote different sticks")


if __name__ == "__main__":
    unittest.main(verbosity=2)

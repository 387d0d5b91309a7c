#!/usr/bin/python3
"""The records of architectures and firmware families are the one table:
what the installer is told each group needs, and that the copies not yet
made from them (the README's table, the build's files for each architecture,
the packages the installer names where it cannot read the records) agree
with them, while the installer and the Makefile hold no firmware file or
architecture list; and which of a build's architectures runs which Secure
Boot test."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from glyphdump.firmware import ARCHS, EDK2, UBOOT, pairs, secure_boot_tests  # noqa: E402

RECORDS = os.path.join(ROOT, "tools", "glyphdump", "firmware.py")


def read(*path):
    with open(os.path.join(ROOT, *path), encoding="utf-8") as f:
        return f.read()


def needs(*groups):
    done = subprocess.run(["/usr/bin/python3", RECORDS, "--needs", *groups],
                          capture_output=True, text=True)
    return done.returncode, [tuple(line.split()) for line in done.stdout.splitlines()], done.stderr


def pair_needs(arch, family):
    record = ARCHS[arch]
    return [(record.qemu, record.qemu_package)] + [
        (f.path, f.package) for f in record.firmware[family].files]


class InstallerGroups(unittest.TestCase):
    def test_each_group_needs_its_pairs_qemu_and_firmware(self):
        every = [need for pair in pairs() for need in pair_needs(*pair)]
        # group -> what it needs
        cases = {
            "edk2-ia32": pair_needs("ia32", EDK2),
            "u-boot-arm": pair_needs("arm", UBOOT),
            "default-x64": pair_needs("x64", EDK2),
            "default-riscv64": pair_needs("riscv64", UBOOT),
            "firmware-aarch64": list(dict.fromkeys(pair_needs("aarch64", EDK2) +
                                                   pair_needs("aarch64", UBOOT))),
            "firmware-all": list(dict.fromkeys(every)),
            "edk2-all": list(dict.fromkeys(need for arch, family in pairs() if family == EDK2
                                           for need in pair_needs(arch, family))),
        }
        for group, expected in cases.items():
            with self.subTest(group):
                self.assertEqual(needs(group)[:2], (0, expected))
        # What the records do not have is named, with what they have, in one line.
        refused = {
            "edk2-riscv64": "FIRMWARE=edk2 is not there for ARCH=riscv64: riscv64 has u-boot",
            "firmware-sparc": "ARCH=sparc is no architecture here: ia32, x64, aarch64, arm, "
                              "riscv64, or all for every one",
            "default-mips": "ARCH=mips is no architecture here: ",
            "uboot-ia32": "not a firmware group: 'uboot-ia32'; a group is FAMILY-ARCH (FAMILY "
                          "edk2 or u-boot), default-ARCH or firmware-ARCH",
        }
        for group, said in refused.items():
            with self.subTest(group):
                code, found, told = needs("edk2-ia32", group)
                self.assertEqual((code, found), (1, []))
                self.assertEqual(len(told.splitlines()), 1, told)
                self.assertTrue(told.startswith(f"firmware.py: {said}"), told)
        code, _, said = needs("build-ia32")
        self.assertEqual(code, 1)
        self.assertIn("not a firmware group: 'build-ia32'", said)

    def test_neither_the_installer_nor_the_makefile_keeps_a_copy(self):
        installer = read("scripts", "install-deps.sh")
        makefile = "".join(line for line in read("Makefile").splitlines(True)
                           if not line.lstrip().startswith("#"))
        for arch, family in pairs():
            for f in ARCHS[arch].firmware[family].files:
                self.assertNotIn(f.path, installer)
                self.assertNotIn(os.path.basename(f.path), installer)
        # Only the default architecture is named there.
        named = {arch for arch in ARCHS if re.search(rf"\b{arch}\b", makefile)}
        self.assertEqual(named, {"ia32"}, "an architecture list written out in the Makefile")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("runuser"),
                         "runs the installer as a user without root")
    def test_without_python_or_root_the_printed_command_names_every_pairs_packages(self):
        # Before Python is there, a user without root or sudo gets the one
        # command from the installer's own copy of the records' packages.
        every = list(dict.fromkeys(package for _, package in needs("firmware-all")[1]))
        copy = re.search(r'records_unread="([^"]*)"', read("scripts", "install-deps.sh"))
        self.assertEqual(copy.group(1).split(), every, "the installer's copy of the packages")
        with tempfile.TemporaryDirectory() as folder:
            os.chmod(folder, 0o755)
            script = shutil.copy(os.path.join(ROOT, "scripts", "install-deps.sh"), folder)
            done = subprocess.run(
                ["runuser", "-u", "nobody", "--", "env", "PATH=/usr/bin:/bin",
                 "GLYPHDUMP_RECORDS_PYTHON=/no-python-yet",
                 f"GLYPHDUMP_INSTALL_LOG={folder}/log", script,
                 "build", "default-ia32", "--also", "firmware-all", "host"],
                capture_output=True, text=True, cwd=folder)
        self.assertEqual(done.returncode, 1, done.stderr)
        command = re.search(r"Install them as root: +apt-get update && apt-get install "
                            r"--no-install-recommends (.*)", done.stderr)
        self.assertIsNotNone(command, done.stderr)
        self.assertLessEqual(set(every), set(command.group(1).split()), done.stderr)


class CodeFiles(unittest.TestCase):
    def test_each_edk2_code_file_is_told_as_its_own_architectures(self):
        from glyphdump.code_arch import code_arch
        for arch, family in pairs():
            firmware = ARCHS[arch].firmware[family]
            for code in [firmware.code, *firmware.makers_keys[:1]] if family == EDK2 else []:
                with self.subTest(code.path):
                    if not os.path.isfile(code.path):
                        self.skipTest(f"Debian's {code.package} is not installed")
                    self.assertEqual(code_arch(code.path), arch)
        # A file with no module in it tells nothing: the boot does.
        with tempfile.NamedTemporaryFile() as blank:
            blank.write(bytes(1 << 20))
            blank.flush()
            self.assertIsNone(code_arch(blank.name))

class Copies(unittest.TestCase):
    def test_the_readmes_table_has_a_row_for_each_record(self):
        rows = {}
        for line in read("README.md").splitlines():
            found = re.match(r"\| `(\w+)`[^|]*\|([^|]*)\|([^|]*)\|([^|]*)\|([^|]*)\|$", line)
            if found and found.group(1) != "ARCH":
                rows[found.group(1)] = found.groups()[1:]
        self.assertEqual(set(rows), set(ARCHS))
        for name, arch in ARCHS.items():
            image, edk2, uboot, qemu = rows[name]
            with self.subTest(name):
                self.assertEqual(image.split(",")[0].strip(),
                                 "PE32+" if arch.status_bits == 64 else "PE32")
                self.assertEqual(int(re.search(r"machine (0x[0-9A-F]+)", image).group(1), 16),
                                 arch.pe_machine)
                if EDK2 in arch.firmware:
                    self.assertEqual(re.findall(r"`([^`]+)`", edk2),
                                     arch.firmware[EDK2].packages)
                else:
                    self.assertEqual(edk2.strip(), "none in Debian")
                firmware = arch.firmware[UBOOT]
                board = os.path.basename(os.path.dirname((firmware.kernel or firmware.bios).path))
                named = re.findall(r"`([^`]+)`", uboot)
                self.assertEqual((named[0], sorted(named[1:])), (board, sorted(firmware.packages)))
                self.assertEqual(re.findall(r"`([^`]+)`", qemu), [arch.qemu_package])

    def test_the_build_has_each_architectures_files(self):
        flags, firmware = read("cmake", "image-flags.cmake"), read("cmake", "firmware.cmake")
        for name in ARCHS:
            with self.subTest(name):
                self.assertTrue(os.path.isfile(os.path.join(ROOT, "cmake", f"uefi-{name}.cmake")))
                self.assertIn(f"IMAGE_ARCH_FLAGS_{name}", flags)
                self.assertIn(f'UEFI_ARCH STREQUAL "{name}"', firmware)



class SecureBootChoice(unittest.TestCase):
    def test_each_build_covers_secure_boot_within_make_tests_budget(self):
        def chosen(*archs):
            return [(test.name, test.long, *test.environment)
                    for test in secure_boot_tests(set(archs))]
        line = "GLYPHDUMP_COMMAND_LINE_ARCH={}".format
        refused = "GLYPHDUMP_ONLY=firmware_refuses"
        # the architectures a build covers -> its Secure Boot tests: (name, long, environment)
        cases = {
            # make test's on the quickest to boot; the records' order otherwise.
            ("ia32", "x64", "aarch64", "arm", "riscv64"): [
                ("tools.ia32.secure-boot", True, line("x64")),
                ("tools.x64.secure-boot", True, line("x64")),
                ("tools.aarch64.secure-boot", False, line("x64")),
                ("tools.arm.secure-boot", True, line("x64")),
                ("tools.x64.secure-boot-stick", True), ("tools.x64.enroll-menu", True),
                ("tools.aarch64.secure-boot-stick.refused", False, refused),
                ("tools.aarch64.u-boot.secure-boot", False)],
            # Not the order asked in.
            ("arm", "aarch64"): [("tools.aarch64.secure-boot", False, line("arm")),
                                 ("tools.arm.secure-boot", True, line("arm")),
                                 ("tools.aarch64.secure-boot-stick.refused", False, refused),
                                 ("tools.aarch64.u-boot.secure-boot", False)],
            ("x64", "ia32"): [("tools.ia32.secure-boot", False, line("x64")),
                              ("tools.x64.secure-boot", True, line("x64")),
                              ("tools.x64.secure-boot-stick", True),
                              ("tools.x64.enroll-menu", True),
                              ("tools.ia32.secure-boot-stick.refused", False, refused)],
            ("arm",): [("tools.arm.secure-boot", False, line("arm")),
                       ("tools.arm.secure-boot-stick.refused", False, refused)],
            ("x64",): [("tools.x64.secure-boot", False, line("x64")),
                       ("tools.x64.secure-boot-stick", True), ("tools.x64.enroll-menu", True),
                       ("tools.x64.secure-boot-stick.refused", False, refused)],
            ("riscv64",): [],
        }
        for archs, expected in cases.items():
            with self.subTest(archs=archs):
                self.assertEqual(chosen(*archs), expected)
        # Each is run on a pair whose build can do what it tries.
        for test in secure_boot_tests(set(ARCHS)):
            firmware = ARCHS[test.arch].firmware[UBOOT if "u-boot" in test.name else EDK2]
            self.assertTrue(firmware.secure_boot, test.name)
            if test.script in ("secure_boot_stick", "enroll_menu") and test.long:
                self.assertEqual([f.package for f in firmware.makers_keys],
                                 [firmware.code.package] * 2, "installed with the pair's own")


if __name__ == "__main__":
    unittest.main(verbosity=2)

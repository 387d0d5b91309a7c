#!/usr/bin/python3
"""`make keys` and `make usb SIGN=1` without a boot: the key set is made once,
private keys readable by their owner alone, and never written again (a whole
set is kept as it is, a folder with anything else in it is refused); a signed
stick holds every start-up image and GlyphDump signed with the db key and
verifiable with its certificate alone, the certificate in DER as
\\GlyphDump.cer, no private key, and the same bytes when written again; the
stick script takes a certificate of its DER length alone."""

import hashlib
import importlib.machinery
import importlib.util
import os
import stat
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from glyphdump import secureboot  # noqa: E402
from glyphdump.firmware import ARCHS, image_path  # noqa: E402

MAKE_KEYS = os.path.join(ROOT, "scripts", "make-keys.sh")
USB_IMAGE = os.path.join(ROOT, "scripts", "usb-image.py")
FILES = [f"{name}.{kind}" for name in ("PK", "KEK", "db") for kind in ("key", "crt", "cer")]
VOLUME = "@@1M"  # the stick's EFI System Partition starts 1 MiB in
# The architectures whose images this build has, for a stick of several.
BUILT = [arch for arch in ARCHS if os.path.isfile(image_path(arch, "boot/StartGlyphDump.efi"))]


def make_keys(folder):
    return subprocess.run([MAKE_KEYS, folder], capture_output=True, text=True)


def contents(folder):
    out = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = (hashlib.sha256(f.read()).hexdigest(),
                         stat.S_IMODE(os.stat(os.path.join(folder, name)).st_mode))
    return out


def der(cert):
    return subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"],
                          capture_output=True, check=True).stdout


class Keys(unittest.TestCase):
    def test_made_once_private_and_never_written_again(self):
        with tempfile.TemporaryDirectory() as home:
            folder = os.path.join(home, "config", "glyphdump", "keys")
            made = make_keys(folder)
            self.assertEqual(made.returncode, 0, made.stderr)
            self.assertEqual(sorted(os.listdir(folder)), sorted(FILES))
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
            first = contents(folder)
            for name, (_, mode) in first.items():
                self.assertEqual(mode, 0o600 if name.endswith(".key") else 0o644, name)
            for name in ("PK", "KEK", "db"):
                with open(os.path.join(folder, f"{name}.cer"), "rb") as f:
                    self.assertEqual(f.read(), der(os.path.join(folder, f"{name}.crt")), name)
            self.assertEqual([name for name in os.listdir(os.path.dirname(folder))], ["keys"],
                             "a work folder was left beside the set")

            again = make_keys(folder)
            self.assertEqual(again.returncode, 0, again.stderr)
            self.assertIn("is kept", again.stderr)
            self.assertEqual(contents(folder), first, "an existing set was written")

            os.remove(os.path.join(folder, "db.key"))
            partial = contents(folder)
            refused = make_keys(folder)
            self.assertNotEqual(refused.returncode, 0, "a partial set was filled in")
            self.assertIn("without db.key", refused.stderr)
            self.assertEqual(contents(folder), partial, "a partial set was written")


class SignedStick(unittest.TestCase):
    def write(self, folder, name, archs, key, cert):
        out = os.path.join(folder, name)
        entries = [f"{arch}:{image_path(arch, 'boot/StartGlyphDump.efi')}:{image_path(arch)}"
                   for arch in archs]
        subprocess.run([sys.executable, USB_IMAGE, out, *entries, "--sign", key, cert],
                       check=True)
        return out

    @unittest.skipUnless(BUILT, "no architecture built")
    def test_every_image_signed_the_certificate_in_der_no_key_same_bytes(self):
        with tempfile.TemporaryDirectory() as folder:
            keys = os.path.join(folder, "keys")
            self.assertEqual(make_keys(keys).returncode, 0)
            key, cert = os.path.join(keys, "db.key"), os.path.join(keys, "db.crt")
            stranger = os.path.join(keys, "KEK.crt")
            disk = self.write(folder, "one.img", BUILT, key, cert)
            with open(disk, "rb") as f:
                data = f.read()
            with open(key, "rb") as f:
                self.assertNotIn(b"PRIVATE KEY", data)
                body = b"".join(f.read().splitlines()[1:-1])
            self.assertNotIn(body[:64], data, "the db key's PEM text is on the stick")
            many = len(BUILT) > 1
            for arch in BUILT:
                names = [f"EFI/BOOT/{ARCHS[arch].boot_file}",
                         f"GlyphDump{ARCHS[arch].boot_name}.efi" if many else "GlyphDump.efi"]
                for name in names:
                    with self.subTest(arch=arch, file=name):
                        out = os.path.join(folder, arch + os.path.basename(name))
                        subprocess.run(["mcopy", "-n", "-i", disk + VOLUME, "::/" + name, out],
                                       check=True)
                        mine = subprocess.run(["sbverify", "--cert", cert, out],
                                              capture_output=True, text=True)
                        self.assertEqual(mine.returncode, 0, mine.stdout + mine.stderr)
                        other = subprocess.run(["sbverify", "--cert", stranger, out],
                                               capture_output=True, text=True)
                        self.assertNotEqual(other.returncode, 0, "verified by a stranger")
            on_stick = os.path.join(folder, "GlyphDump.cer")
            subprocess.run(["mcopy", "-n", "-i", disk + VOLUME, "::/GlyphDump.cer", on_stick],
                           check=True)
            with open(on_stick, "rb") as f:
                self.assertEqual(f.read(), der(cert))
            twice = self.write(folder, "two.img", BUILT, key, cert)
            with open(twice, "rb") as f:
                self.assertTrue(f.read() == data, "a signed stick differs when rewritten")


class StickCertificate(unittest.TestCase):
    def test_the_stick_takes_one_whole_der_certificate_and_not_a_byte_more_or_less(self):
        loader = importlib.machinery.SourceFileLoader("usb_image", USB_IMAGE)
        usb_image = importlib.util.module_from_spec(importlib.util.spec_from_loader("usb_image",
                                                                                    loader))
        loader.exec_module(usb_image)
        with tempfile.TemporaryDirectory() as folder:
            whole = der(secureboot.make_key(folder, "db")[1])
            # what -> the file's bytes, whether the stick takes it
            cases = {"the certificate": (whole, True),
                     "a byte more": (whole + b"\0", False),
                     "a byte less": (whole[:-1], False),
                     "its SEQUENCE's header alone": (b"\x30\x82\x00\x00", False)}
            for what, (data, taken) in cases.items():
                with self.subTest(what):
                    path = os.path.join(folder, "db.cer")
                    with open(path, "wb") as f:
                        f.write(data)
                    if taken:
                        usb_image.check_certificate(path)
                        continue
                    with self.assertRaises(SystemExit) as refused:
                        usb_image.check_certificate(path)
                    self.assertEqual(str(refused.exception), f"usb-image: {path} is not a DER "
                                     "certificate alone (openssl x509 -outform DER writes one)")


if __name__ == "__main__":
    unittest.main(verbosity=2)

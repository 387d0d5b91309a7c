#!/usr/bin/python3
"""`make keys` and `make usb SIGN=1` without a boot: the key set is made once,
private keys readable by their owner alone, and never written again (a whole
set is kept as it is, a folder with anything else in it is refused); a signed
stick holds every start-up image and GlyphDump signed with the db key and
verifiable with its certificate alone, the certificate in DER as
\\GlyphDump.cer, no private key (not even where the file named as the
certificate holds one: the check of what goes there passes a DER certificate
alone, of its DER length exactly, never a key in DER), and the same bytes
when written again."""

import hashlib
import os
import stat
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from glyphdump.firmware import ARCHS, image_path  # noqa: E402
import script_module  # noqa: E402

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


def digests(found):
    """contents() without the modes."""
    return {name: digest for name, (digest, _) in found.items()}


def read(path):
    with open(path, "rb") as f:
        return f.read()


def openssl(*arguments):
    return subprocess.run(["openssl", *arguments], capture_output=True, check=True).stdout


def der(cert):
    return openssl("x509", "-in", cert, "-outform", "DER")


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

    def test_a_set_others_could_read_or_change_is_refused_named_with_its_mend(self):
        with tempfile.TemporaryDirectory() as home:
            folder = os.path.join(home, "keys")
            self.assertEqual(make_keys(folder).returncode, 0)
            made = contents(folder)
            # the folder's mode, the private keys' -> what the one line names, or None: kept
            cases = [
                (0o700, 0o600, None),
                (0o755, 0o600, None),     # others may list it, not change it
                (0o700, 0o644, "{F}/PK.key {F}/KEK.key {F}/db.key readable by others than "
                               "their owner (chmod 600 {F}/*.key mends it)"),
                (0o700, 0o640, "readable by others than their owner"),
                (0o777, 0o600, "{F} writable by others (chmod go-w {F} && chmod 600 {F}/*.key"),
                (0o770, 0o604, "readable by others than their owner; {F} writable by others"),
            ]
            for folder_mode, key_mode, named in cases:
                with self.subTest(folder=oct(folder_mode), keys=oct(key_mode)):
                    for name in ("PK", "KEK", "db"):
                        os.chmod(os.path.join(folder, f"{name}.key"), key_mode)
                    os.chmod(folder, folder_mode)
                    done = make_keys(folder)
                    lines = done.stderr.splitlines()
                    self.assertEqual(len(lines), 1, done.stderr)
                    if named is None:
                        self.assertEqual(done.returncode, 0, done.stderr)
                        self.assertIn("is kept", lines[0])
                    else:
                        self.assertEqual(done.returncode, 1, done.stderr)
                        self.assertIn("is not private, and is not used", lines[0])
                        self.assertIn(named.format(F=folder), lines[0])
                    self.assertEqual(digests(contents(folder)), digests(made),
                                     "the set was written")


class DbCertificate(unittest.TestCase):
    def test_the_runner_takes_the_db_certificate_in_pem_and_in_der_and_refuses_else(self):
        from glyphdump import secureboot
        from glyphdump.exits import Failure
        with tempfile.TemporaryDirectory() as folder:
            keys, work = os.path.join(folder, "keys"), os.path.join(folder, "work")
            os.makedirs(work)
            self.assertEqual(make_keys(keys).returncode, 0)
            pem, cer = os.path.join(keys, "db.crt"), os.path.join(keys, "db.cer")
            self.assertEqual(secureboot.pem_certificate(pem, work), pem)
            # PEM with text before it, as `openssl x509 -text` writes it, is PEM.
            described = os.path.join(folder, "described.crt")
            with open(described, "wb") as f:
                f.write(openssl("x509", "-in", pem, "-text"))
            self.assertEqual(secureboot.pem_certificate(described, work), described)
            converted = secureboot.pem_certificate(cer, work)
            self.assertTrue(converted.startswith(work + os.sep), converted)
            self.assertEqual(der(converted), der(pem))
            self.assertEqual(secureboot.describe(converted), secureboot.describe(pem))
            for name, data in (("key.pem", read(os.path.join(keys, "db.key"))),
                               ("cut.cer", read(cer)[:100]), ("empty", b"")):
                with self.subTest(name):
                    path = os.path.join(folder, name)
                    with open(path, "wb") as f:
                        f.write(data)
                    with self.assertRaises(Failure) as refused:
                        secureboot.pem_certificate(path, work)
                    self.assertEqual(str(refused.exception),
                                     f"not a certificate, PEM or DER: {path}")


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
    """What goes on the stick as \\GlyphDump.cer is a DER certificate alone,
    whatever file the user names as the certificate."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="stick-certificate.")
        cls.key, cls.cert = (os.path.join(cls.folder, name) for name in ("db.key", "db.crt"))
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                "-subj", "/CN=GlyphDump test db/", "-keyout", cls.key, "-out", cls.cert)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.folder], check=True)

    def test_the_check_passes_a_der_certificate_alone_and_never_a_key(self):
        check = script_module.load(USB_IMAGE, "usb_image").check_certificate
        certificate = der(self.cert)
        with open(self.cert, "rb") as f:
            pem = f.read()
        # a file -> whether it passes for a certificate alone
        cases = {
            "a DER certificate": (certificate, True),
            "an RSA key in DER": (openssl("rsa", "-in", self.key, "-traditional",
                                          "-outform", "DER"), False),
            "a PKCS#8 key in DER": (openssl("pkcs8", "-topk8", "-nocrypt", "-in", self.key,
                                            "-outform", "DER"), False),
            "an encrypted PKCS#8 key in DER": (openssl("pkcs8", "-topk8", "-in", self.key,
                                                       "-passout", "pass:x", "-outform", "DER"),
                                               False),
            "an EC key in DER": (openssl("ecparam", "-genkey", "-name", "prime256v1", "-noout",
                                         "-outform", "DER"), False),
            "a DER certificate, then its key": (
                certificate + openssl("pkcs8", "-topk8", "-nocrypt", "-in", self.key,
                                      "-outform", "DER"), False),
            "a PEM certificate": (pem, False),
            "a DER certificate a byte short": (certificate[:-1], False),
            "a DER certificate and a byte more": (certificate + b"\0", False),
            "a DER SEQUENCE's header alone": (b"\x30\x82\x00\x00", False),
            "empty": (b"", False),
        }
        for name, (data, passes) in cases.items():
            with self.subTest(name):
                path = os.path.join(self.folder, "checked.cer")
                with open(path, "wb") as f:
                    f.write(data)
                if passes:
                    check(path)
                    continue
                with self.assertRaises(SystemExit) as refused:
                    check(path)
                self.assertEqual(str(refused.exception), f"usb-image: {path} is not a DER "
                                 "certificate alone (openssl x509 -outform DER writes one)")

    @unittest.skipUnless(BUILT, "no architecture built")
    def test_the_stick_holds_the_certificate_alone_whatever_file_names_it(self):
        arch = BUILT[0]
        entry = f"{arch}:{image_path(arch, 'boot/StartGlyphDump.efi')}:{image_path(arch)}"
        key_der = openssl("pkcs8", "-topk8", "-nocrypt", "-in", self.key, "-outform", "DER")
        with open(self.key, "rb") as f:
            key_body = b"".join(f.read().splitlines()[1:-1])
        bundle, der_key = (os.path.join(self.folder, name) for name in ("bundle.pem", "key.der"))
        with open(self.cert, "rb") as c, open(self.key, "rb") as k, open(bundle, "wb") as f:
            f.write(c.read() + k.read())
        with open(der_key, "wb") as f:
            f.write(key_der)
        # the file named as the certificate -> whether the stick is written
        cases = {"a PEM file of the certificate and its key": (bundle, True),
                 "the key in DER": (der_key, False)}
        for name, (cert, written) in cases.items():
            with self.subTest(name):
                out = os.path.join(self.folder, "stick.img")
                done = subprocess.run([sys.executable, USB_IMAGE, out, entry,
                                       "--sign", self.key, cert], capture_output=True, text=True)
                self.assertEqual((done.returncode == 0, os.path.exists(out)), (written, written),
                                 done.stderr)
                if not written:
                    self.assertIn(cert, done.stderr)
                    continue
                on_stick = subprocess.run(["mcopy", "-n", "-i", out + VOLUME, "::/GlyphDump.cer",
                                           "-"], capture_output=True, check=True).stdout
                with open(out, "rb") as f:
                    data = f.read()
                os.remove(out)
                self.assertEqual(on_stick, der(self.cert))
                for what, text in (("its PEM text", key_body[:64]), ("its DER", key_der[:64]),
                                   ("a PEM header", b"PRIVATE KEY")):
                    self.assertNotIn(text, data, f"the key is on the stick: {what}")


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/python3
"""`make keys` and `make usb SIGN=1` without a boot: the key set is made once,
private keys readable by their owner alone, and never written again (a whole
set is kept as it is, a folder with anything else in it is refused). `make
usb SIGN=1`, run as a user runs it, signs every start-up image and GlyphDump
on the stick with the db key of make keys' set, or with KEY= and CERT= where
they are given, so that each verifies with that certificate alone, puts that
certificate there in DER as \\GlyphDump.cer, no private key, and writes the
same bytes again; without SIGN=1 the stick is plain; a missing key or
certificate stops it, naming the file, before any stick is written; and what
the stick script takes as the certificate is a DER certificate alone, of its
DER length exactly, never a key in DER."""

import atexit
import functools
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from glyphdump import stick  # noqa: E402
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


@functools.cache
def one_set():
    """A set make-keys.sh made, for the tests that only use one: three RSA
    keys are most of a set's making, made once here rather than per test."""
    folder = tempfile.mkdtemp(prefix="key-set.")
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    keys = os.path.join(folder, "keys")
    made = make_keys(keys)
    assert made.returncode == 0, made.stderr
    return keys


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
            shutil.copytree(one_set(), folder)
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
            keys, work = one_set(), os.path.join(folder, "work")
            os.makedirs(work)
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


# What the make that runs this test was given (its ARCH=, say), and what a
# user's shell may set for make, reaches none of the makes this test runs.
MAKE_VARIABLES = ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "ARCH", "FIRMWARE", "BUILD", "JOBS", "SIGN",
                  "KEY", "CERT", "KEYS", "XDG_CONFIG_HOME", "GLYPHDUMP_BUILD")


def user_make(home, *words):
    """make -C the checkout, as a user runs it from their home folder."""
    env = {key: value for key, value in os.environ.items() if key not in MAKE_VARIABLES}
    return subprocess.run(["make", "--no-print-directory", "-C", ROOT, *words],
                          capture_output=True, text=True, cwd=home, env={**env, "HOME": home})


def on_stick(disk, name, folder):
    """The stick's file name, copied into folder with mtools; None when it is not there."""
    out = os.path.join(folder, os.path.basename(name))
    done = subprocess.run(["mcopy", "-n", "-i", disk + VOLUME, "::/" + name, out],
                          capture_output=True)
    return out if done.returncode == 0 else None


def verifies(image, cert):
    done = subprocess.run(["sbverify", "--cert", cert, image], capture_output=True, text=True)
    return done.returncode == 0, done.stdout + done.stderr


class SignedStick(unittest.TestCase):
    """make usb SIGN=1 as a user runs it, from a folder of their own
    (make -C the checkout), into a build folder of its own that holds this
    build's images as built (an empty ninja file: nothing is to be rebuilt)."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="signed-stick.")
        cls.home = os.path.join(cls.folder, "home")
        os.makedirs(cls.home)
        # make keys' set where a user's make keys puts it, and a db key of one's own.
        cls.keys = os.path.join(cls.home, ".config", "glyphdump", "secure-boot-keys")
        cls.own_key, cls.own_cert = (os.path.join(one_set(), name) for name in ("db.key",
                                                                                 "db.crt"))
        made = user_make(cls.home, "keys")
        assert made.returncode == 0, made.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.build = tempfile.mkdtemp(dir=self.folder)
        for arch in BUILT:
            os.makedirs(os.path.join(self.build, arch, "boot"))
            open(os.path.join(self.build, arch, "build.ninja"), "w").close()
            for name in ("GlyphDump.efi", "boot/StartGlyphDump.efi"):
                shutil.copy(image_path(arch, name), os.path.join(self.build, arch, name))

    def make(self, *words):
        return user_make(self.home, *words, f"BUILD={self.build}")

    def stick(self, arch):
        return os.path.join(self.build, arch, "glyphdump-usb.img")

    @unittest.skipUnless(BUILT, "no architecture built")
    def test_every_image_signed_with_the_db_key_given_and_its_certificate_in_der(self):
        ours, theirs = os.path.join(self.keys, "db.crt"), os.path.join(self.keys, "KEK.crt")
        # a stick for these architectures ("all": for every one), make's words ->
        # the certificate its images verify with (None: unsigned), one that must not verify
        cases = [(BUILT[0], ["SIGN=1"], ours, theirs),
                 (BUILT[0], ["SIGN=1", f"KEY={self.own_key}", f"CERT={self.own_cert}"],
                  self.own_cert, ours),
                 (BUILT[0], [], None, ours)]
        if BUILT == list(ARCHS):
            cases.append(("all", ["SIGN=1"], ours, theirs))
        written = {}
        for arch, words, cert, stranger in cases:
            with self.subTest(arch=arch, words=words):
                done = self.make("usb", f"ARCH={arch}", *words)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout.splitlines()[-1:], [self.stick(arch)])
                with open(self.stick(arch), "rb") as f:
                    written.setdefault(arch, (words, f.read()))
                self.check_stick(self.stick(arch), BUILT if arch == "all" else [arch], cert,
                                 stranger)
        words, first = written[BUILT[0]]
        self.assertEqual(self.make("usb", f"ARCH={BUILT[0]}", *words).returncode, 0)
        with open(self.stick(BUILT[0]), "rb") as f:
            self.assertTrue(f.read() == first, "a signed stick differs when rewritten")

    def check_stick(self, disk, archs, cert, stranger):
        with open(disk, "rb") as f:
            data = f.read()
        self.assertNotIn(b"PRIVATE KEY", data)
        for key in (os.path.join(self.keys, "db.key"), self.own_key):
            with open(key, "rb") as f:
                body = b"".join(f.read().splitlines()[1:-1])
            self.assertNotIn(body[:64], data, f"the PEM text of {key} is on the stick")
        out = tempfile.mkdtemp(dir=self.folder)
        for arch in archs:
            for name in [f"EFI/BOOT/{ARCHS[arch].boot_file}",
                         f"GlyphDump{ARCHS[arch].boot_name}.efi" if len(archs) > 1
                         else "GlyphDump.efi"]:
                with self.subTest(file=name):
                    image = on_stick(disk, name, out)
                    self.assertIsNotNone(image, f"no {name} on the stick")
                    if cert:
                        ok, said = verifies(image, cert)
                        self.assertTrue(ok, f"{name} does not verify with {cert}: {said}")
                    self.assertFalse(verifies(image, stranger)[0],
                                     f"{name} verified by {os.path.basename(stranger)}")
        given = on_stick(disk, stick.CERTIFICATE, out)
        if cert is None:
            self.assertIsNone(given, "an unsigned stick carries a certificate")
            return
        self.assertIsNotNone(given, f"no {stick.CERTIFICATE} on a signed stick")
        with open(given, "rb") as f:
            self.assertTrue(f.read() == der(cert), f"{stick.CERTIFICATE} is not {cert} in DER")

    @unittest.skipUnless(BUILT, "no architecture built")
    def test_a_missing_key_or_certificate_stops_before_the_stick_is_written(self):
        missing = os.path.join(self.folder, "missing")
        # make's words -> the path named as missing
        cases = [([f"KEY={missing}.key"], f"{missing}.key"),
                 ([f"CERT={missing}.crt"], f"{missing}.crt"),
                 ([f"KEYS={missing}"], f"{missing}/db.key")]
        for words, named in cases:
            with self.subTest(words=words):
                done = self.make("usb", f"ARCH={BUILT[0]}", "SIGN=1", *words)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(f"no db key or certificate at {named}: make keys makes a set in ",
                              done.stderr)
                self.assertFalse(os.path.exists(self.stick(BUILT[0])), "a stick was written")


class StickCertificate(unittest.TestCase):
    """What goes on the stick as \\GlyphDump.cer is a DER certificate alone,
    whatever file the user names as the certificate."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="stick-certificate.")
        cls.key, cls.cert = (os.path.join(one_set(), name) for name in ("db.key", "db.crt"))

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

"""Runs images under enforced Secure Boot on UEFI firmware.

One boot, on a private copy of the variable store in setup mode. The runner's
stand-in for the shell, booted from the removable-media path (Debian's
firmware starts no shell under Secure Boot), enrolls db, KEK and PK; enrolling
PK ends setup mode and turns Secure Boot on there and then. The stand-in then
loads each image with the firmware's own image services, which from that
moment check its signature against db, and starts it. The stand-in itself is
loaded while the firmware is still in setup mode and needs no signature.

A stick (run_disk) is booted by the firmware itself, not by the stand-in: the
stand-in enrolls the keys in a boot of their own, and the store as it left it
boots the stick. Either way the run's notice says how Secure Boot stood after
the enrollment, and which db certificate it trusted.
"""

from dataclasses import replace
import os
import shutil
import subprocess
import tempfile
import uuid

from . import runner, stick
from .commands import Enroll, Run
from .exits import Exit, Failure
from .firmware import EDK2, ROOT, image_path
from .qemu import boot_option_failures
from .request import BootDisk, RunImage, check_file
from .standin import ENROLLED, MODE


# How a PEM certificate begins; a file without it is taken for DER.
PEM_CERTIFICATE = b"-----BEGIN CERTIFICATE-----"


def _tool(name):
    path = shutil.which(name)
    if path is None:
        raise Failure(Exit.USAGE, f"{name} not found (install Debian's efitools and sbsigntool)")
    return path


def _quiet(command):
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise Failure(Exit.USAGE, f"{os.path.basename(command[0])} failed: "
                                  f"{done.stderr.strip() or done.stdout.strip()}")


def make_key(folder, name):
    """A throwaway RSA key and its self-signed certificate (PEM) in folder."""
    key, cert = os.path.join(folder, f"{name}.key"), os.path.join(folder, f"{name}.crt")
    _quiet([_tool("openssl"), "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
            "-subj", f"/CN=GlyphDump throwaway {name}/", "-keyout", key, "-out", cert])
    return key, cert


def sign(key, cert, image, out):
    _tool("sbsign")
    _quiet([os.path.join(ROOT, "scripts", "sign.sh"), key, cert, image, out])


def enrollment(folder, db_certs):
    """Throwaway PK and KEK, db holding db_certs (PEM); PK signs itself and
    KEK, KEK signs db. Returns the Enroll command for the folder's .auth files."""
    owner = str(uuid.uuid4())
    pk, kek = make_key(folder, "PK"), make_key(folder, "KEK")
    to_list, signer = _tool("cert-to-efi-sig-list"), _tool("sign-efi-sig-list")
    lists = {}
    for name, certs in (("PK", [pk[1]]), ("KEK", [kek[1]]), ("db", db_certs)):
        parts = []
        for index, cert in enumerate(certs):
            part = os.path.join(folder, f"{name}-{index}.esl")
            _quiet([to_list, "-g", owner, cert, part])
            with open(part, "rb") as f:
                parts.append(f.read())
        lists[name] = os.path.join(folder, f"{name}.esl")
        with open(lists[name], "wb") as f:
            f.write(b"".join(parts))
    auths = {}
    for name, (key, cert) in (("PK", pk), ("KEK", pk), ("db", kek)):
        auths[name] = os.path.join(folder, f"{name}.auth")
        _quiet([signer, "-g", owner, "-k", key, "-c", cert, name, lists[name], auths[name]])
    return Enroll(db=auths["db"], kek=auths["KEK"], pk=auths["PK"])


def _copies(work, images, sign_with):
    """The images' copies, signed with sign_with when given, under names of
    their own on the volume."""
    copies = []
    for index, image in enumerate(images):
        copy = os.path.join(work, f"image{index + 1}.efi")
        if sign_with:
            sign(*sign_with, image, copy)
        else:
            shutil.copy(image, copy)
        copies.append(copy)
    return copies


def describe(cert):
    """A db certificate (PEM) as the notice names it: its subject and its
    SHA-256 fingerprint, as `openssl x509 -fingerprint -sha256` prints them."""
    done = subprocess.run([_tool("openssl"), "x509", "-in", cert, "-noout", "-subject",
                           "-fingerprint", "-sha256", "-nameopt", "oneline"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise Failure(Exit.USAGE, f"not a PEM certificate: {cert}: {done.stderr.strip()}")
    fields = dict(line.split("=", 1) for line in done.stdout.splitlines() if "=" in line)
    subject = fields.get("subject", "?").strip()
    fingerprint = next((value for name, value in fields.items() if "Fingerprint" in name), "?")
    return f"{subject} (SHA-256 {fingerprint.strip()})"


def notice(cert):
    return (f"Secure Boot enforced (SecureBoot 1, SetupMode 0 after enrolling); "
            f"db certificate: {describe(cert)}")


def enrolled(booted, arch):
    """Whether the boot that enrolled the keys (booted, a RunResult) turned
    Secure Boot on; when not, booted says why: the store had keys of its own,
    the boot failed, the stand-in did not finish, or the firmware cannot
    enforce Secure Boot."""
    if _keys_of_its_own(booted) or booted.exit_code != Exit.SUCCESS:
        return False
    try:
        _check_enrolled(booted.console_text, arch)
    except Failure as failure:
        booted.exit_code, booted.message = failure.code, str(failure)
        return False
    return True


def _check_enrolled(text, arch):
    """Refuses a boot whose enrollment did not turn Secure Boot on."""
    statuses = dict(ENROLLED.pattern.findall(text))
    modes = MODE.pattern.findall(text)
    if sorted(statuses) != ["0", "1", "2"]:
        raise Failure(Exit.BOOT_FAILED, "the stand-in did not finish enrolling the keys "
                                        "(--keep DIR keeps the console log)")
    after = modes[-1] if modes else ()
    if any(status != "Success" for status in statuses.values()) or after != ("1", "0"):
        raise Failure(Exit.USAGE, f"the {arch} firmware cannot enforce Secure Boot: "
                             f"enrolling db, KEK, PK gave "
                             f"{', '.join(statuses[k] for k in sorted(statuses))}; "
                             f"SecureBoot and SetupMode then read "
                             f"{' and '.join(after) or 'nothing'}")


def _keys_of_its_own(booted):
    """Whether the firmware refused the stand-in before it ran, the store
    having keys of its own; if so booted becomes that bad request."""
    text = booted.console_text
    # The boot manager refused our unsigned stand-in: Secure Boot was on already.
    denied = any(failure.action == "load" and failure.status == "Access Denied"
                 for failure in boot_option_failures(text))
    if MODE.pattern.search(text) or not denied:
        return False
    booted.exit_code = Exit.USAGE
    booted.message = (f"Secure Boot is on already in this variable store, with keys of its "
                      f"own: {booted.message}; --secure-boot needs a store without a PK "
                      f"(in setup mode), as the firmware's blank one is")
    return True


def _enroll_and_run(request, work, images, db_certs, sign_with):
    keys = os.path.join(work, "keys")
    os.makedirs(keys)
    commands = [enrollment(keys, db_certs)] + [Run(copy) for copy in
                                               _copies(work, images, sign_with)]
    # The shell cannot enroll: the stand-in runs these.
    return runner.run_commands(request, commands)


def run_images(request, images, db_certs, sign_with=None):
    """Enrolls throwaway PK and KEK and db_certs (PEM) as db into a fresh copy
    of request's variable store, then starts each of images (paths) under
    Secure Boot, all in one boot; signs them with sign_with (key, cert) first
    when it is given. request names the firmware, the timeout and the --keep
    folder. Returns a RunResult per image; when the boot or the enrollment
    failed, that is each image's result."""
    work = tempfile.mkdtemp(prefix="glyphdump-secure-boot.")
    try:
        booted, results = _enroll_and_run(request, work, images, db_certs, sign_with)
    except Failure as failure:
        booted, results = runner.RunResult(failure.code, message=str(failure)), []
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if not enrolled(booted, request.arch):
        return [replace(booted) for _ in images]
    return [runner.image_result(booted, result) for result in results[1:]]


def run_disk(request, db_cert=None):
    """request's stick (request.disk) under Secure Boot, as `glyphdump-run
    --disk IMAGE --secure-boot` boots it: throwaway PK and KEK and db_cert
    (PEM), or the stick's own \\GlyphDump.cer, go into a private copy of the
    store in a boot of the stand-in's; the firmware then boots the stick with
    that store, as a machine whose db trusts the stick's key boots it."""
    if not isinstance(request.mode, BootDisk):
        return runner.RunResult(Exit.USAGE, message="run_disk boots a disk (BootDisk): "
                                                    "secureboot.run runs an image")
    if request.firmware not in (None, EDK2):
        return runner.RunResult(Exit.USAGE, message="--disk with --secure-boot boots on edk2 "
                                                    "firmware alone (its store keeps the keys)")
    work = tempfile.mkdtemp(prefix="glyphdump-secure-boot.")
    try:
        for path, what in ((request.disk, "disk image"), (db_cert, "certificate")):
            if path:
                check_file(path, what)
        cert = pem_certificate(db_cert, work) if db_cert else \
            _stick_certificate(request.disk, work)
        described = notice(cert)
        keys, store = os.path.join(work, "keys"), os.path.join(work, "vars.fd")
        os.makedirs(keys)
        booted, _ = runner.run_commands(
            replace(request, mode=RunImage(), keep_vars=store,
                    keep=request.keep and os.path.join(request.keep, "enrollment")),
            [enrollment(keys, [cert])])
        if not enrolled(booted, request.arch):
            return booted
        result = runner.run(replace(request, vars=store))
    except Failure as failure:
        return runner.RunResult(failure.code, message=str(failure))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    result.notice = described
    return result


def _stick_certificate(disk, work):
    """The stick's \\GlyphDump.cer (DER, as make usb SIGN=1 puts it there) as PEM, in work."""
    der = os.path.join(work, stick.CERTIFICATE)
    done = subprocess.run(["mcopy", "-n", "-i", disk + "@@1M", f"::/{stick.CERTIFICATE}", der],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise Failure(Exit.USAGE, f"{disk} holds no \\{stick.CERTIFICATE} (make usb SIGN=1 "
                                  f"puts the db certificate there): give --db-cert CERT")
    return pem_certificate(der, work)


def pem_certificate(cert, work):
    """cert as PEM, the form the signature lists are made from: as it is, or,
    DER (as `make keys` and the stick keep one), converted into work. Refuses
    what is neither."""
    with open(cert, "rb") as f:
        if PEM_CERTIFICATE in f.read():  # text may stand before it, as openssl allows
            return cert
    pem = os.path.join(work, os.path.splitext(os.path.basename(cert))[0] + ".crt")
    done = subprocess.run([_tool("openssl"), "x509", "-inform", "DER", "-in", cert, "-out", pem],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise Failure(Exit.USAGE, f"not a certificate, PEM or DER: {cert}")
    return pem


def run(request, db_cert=None):
    """request's image under Secure Boot, as `glyphdump-run --secure-boot` runs
    it: signed with a throwaway db key, or, with db_cert, run as given against
    that certificate as db."""
    if not isinstance(request.mode, RunImage) or request.mode.args:
        return runner.RunResult(Exit.USAGE, message="--secure-boot runs the image alone: "
                                                    "no --script or image arguments")
    image = request.mode.path or image_path(request.arch)
    with tempfile.TemporaryDirectory(prefix="glyphdump-keys.") as keys:
        try:
            for path, what in ((image, "image"), (db_cert, "certificate")):
                if path:
                    check_file(path, what)
            runner.check_image(image, request.arch)
            signer = None if db_cert else make_key(keys, "db")
            cert = pem_certificate(db_cert, keys) if db_cert else signer[1]
            described = notice(cert)
        except Failure as failure:
            return runner.RunResult(failure.code, message=str(failure))
        result = run_images(request, [image], [cert], sign_with=signer)[0]
    if result.exit_code in (Exit.SUCCESS, Exit.IMAGE_ERROR, Exit.REFUSED, Exit.DIFFERS):
        result.notice = described
    return result

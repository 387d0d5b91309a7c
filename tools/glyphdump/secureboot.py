"""Runs images under enforced Secure Boot on UEFI firmware.

One boot, on a private copy of the variable store in setup mode. The runner's
stand-in for the shell, booted from the removable-media path (Debian's
firmware starts no shell under Secure Boot), enrolls db, KEK and PK; enrolling
PK ends setup mode and turns Secure Boot on there and then. The stand-in then
loads each image with the firmware's own image services, which from that
moment check its signature against db, and starts it. The stand-in itself is
loaded while the firmware is still in setup mode and needs no signature.
"""

from dataclasses import replace
import os
import re
import shutil
import subprocess
import tempfile
import uuid

from . import runner
from .commands import Enroll, Run
from .exits import Exit, Failure
from .firmware import ROOT, image_path
from .standin import ENROLLED, MODE

# The boot manager refused our unsigned stand-in: Secure Boot was on already.
LAUNCHER_DENIED = re.compile(r"BdsDxe: failed to load Boot[0-9A-F]+ [^\r\n]*: Access Denied")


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
    text = booted.console_text
    if not MODE.pattern.search(text) and LAUNCHER_DENIED.search(text):
        booted.exit_code = Exit.USAGE
        booted.message = (f"Secure Boot is on already in this variable store, with keys of its "
                          f"own: {booted.message}; --secure-boot needs a store without a PK "
                          f"(in setup mode), as the firmware's blank one is")
    elif booted.exit_code == Exit.SUCCESS:
        try:
            _check_enrolled(text, request.arch)
        except Failure as failure:
            booted.exit_code, booted.message = failure.code, str(failure)
    if booted.exit_code != Exit.SUCCESS:
        return [replace(booted) for _ in images]
    return [runner.image_result(booted, result) for result in results[1:]]


def run(request, db_cert=None):
    """request's image under Secure Boot, as `glyphdump-run --secure-boot` runs
    it: signed with a throwaway db key, or, with db_cert, run as given against
    that certificate as db."""
    image = request.image or image_path(request.arch)
    for path, what in ((image, "image"), (db_cert, "certificate")):
        if path and not os.path.isfile(path):
            return runner.RunResult(Exit.USAGE, message=f"{what} not found: {path}")
    try:
        runner.check_image(image, request.arch)
    except Failure as failure:
        return runner.RunResult(failure.code, message=str(failure))
    with tempfile.TemporaryDirectory(prefix="glyphdump-keys.") as keys:
        try:
            signer = None if db_cert else make_key(keys, "db")
        except Failure as failure:
            return runner.RunResult(failure.code, message=str(failure))
        return run_images(request, [image], [db_cert or signer[1]], sign_with=signer)[0]

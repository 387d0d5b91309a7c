"""Runs images under enforced Secure Boot on Debian's firmware.

Two boots share one private copy of the variable store. In the first, our
launcher (booted from the removable-media path, since Debian's firmware starts
no shell under Secure Boot) enrolls db, KEK and PK; that ends setup mode and
turns Secure Boot on. In the second, the boot manager must accept the launcher,
which is signed with the db key, and the launcher loads each image with the
firmware's own image services, which check its signature.
"""

from dataclasses import dataclass, field
import os
import re
import shutil
import subprocess
import tempfile
import uuid

from . import runner
from .report import console_text
from .firmware import ROOT, image_path

MODE = re.compile(r"@@secure-boot (-?\d+) setup-mode (-?\d+)@@")
ENROLLED = re.compile(r"@@enrolled (\d) \[([^\]]*)\]@@")
LAUNCH = re.compile(r"@@launch (\d+)@@\r\n")
REFUSED = re.compile(r"@@refused \[([^\]]*)\]@@")


@dataclass
class Launched:
    refused: str = ""   # the status the firmware refused the image with
    raw: str = ""       # what the image wrote, as the console had it
    status: str = ""    # what the image returned, by name


@dataclass
class Outcome:
    exit_code: int
    message: str = ""
    secure_boot: int = -1         # SecureBoot as the launcher read it in the run boot
    launched: list = field(default_factory=list)
    console: bytes = b""          # the run boot's console
    seconds: float = 0.0          # both boots


def _tool(name):
    path = shutil.which(name)
    if path is None:
        raise runner.Failure(runner.EXIT_USAGE,
                             f"{name} not found (install Debian's efitools and sbsigntool)")
    return path


def _quiet(command):
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise runner.Failure(runner.EXIT_USAGE, f"{os.path.basename(command[0])} failed: "
                                                f"{done.stderr.strip() or done.stdout.strip()}")


def make_key(folder, name):
    key, cert = os.path.join(folder, f"{name}.key"), os.path.join(folder, f"{name}.crt")
    _quiet([_tool("openssl"), "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
            "-subj", f"/CN=GlyphDump throwaway {name}/", "-keyout", key, "-out", cert])
    return key, cert


def sign(key, cert, image, out):
    _tool("sbsign")
    _quiet([os.path.join(ROOT, "scripts", "sign.sh"), key, cert, image, out])


def enrollment_payloads(folder, db_certs):
    """Throwaway PK and KEK, db holding db_certs (PEM); PK signs itself and
    KEK, KEK signs db. Returns the folder's .auth files."""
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
    auths = []
    for name, (key, cert) in (("PK", pk), ("KEK", pk), ("db", kek)):
        auth = os.path.join(folder, f"{name}.auth")
        _quiet([signer, "-g", owner, "-k", key, "-c", cert, name, lists[name], auth])
        auths.append(auth)
    return auths


def launcher_path(arch):
    return image_path(arch, "tool-images/SecureBootLauncher.efi")


def _boot(arch, work, vars_copy, boot_file, files, timeout, name):
    result = runner.RunResult(runner.EXIT_SUCCESS)
    request = runner.Request(arch=arch, boot_file=boot_file, files=files, timeout=timeout,
                             vars_copy=vars_copy)
    runner.resolve(request)
    folder = os.path.join(work, name)
    os.makedirs(folder)
    runner.boot(request, result, folder)
    return result, console_text(result.console)


def run_images(arch, images, db_certs=(), sign_with=None, timeout=180.0, keep=None):
    """Enrolls keys, then starts each of images (paths) under Secure Boot in one
    boot. db holds db_certs and the launcher's own throwaway certificate; images
    are signed with sign_with (key, cert) first when it is given."""
    outcome = Outcome(runner.EXIT_SUCCESS)
    work = tempfile.mkdtemp(prefix="glyphdump-secure-boot.")
    try:
        if not os.path.isfile(launcher_path(arch)):
            raise runner.Failure(runner.EXIT_USAGE, f"launcher not found: {launcher_path(arch)} "
                                                    f"(make ARCH={arch} builds it)")
        keys = os.path.join(work, "keys")
        os.makedirs(keys)
        launcher_key = make_key(keys, "launcher")
        auths = enrollment_payloads(keys, [launcher_key[1], *db_certs])
        launcher = os.path.join(work, "launcher.efi")
        sign(*launcher_key, launcher_path(arch), launcher)

        volume_files, names = [], []
        for index, image in enumerate(images):
            name = f"image{index + 1}.efi"
            copy = os.path.join(work, name)
            if sign_with:
                sign(*sign_with, image, copy)
            else:
                shutil.copy(image, copy)
            volume_files.append(copy)
            names.append(name)
        launch_list = os.path.join(work, "launch.txt")
        with open(launch_list, "w", encoding="ascii", newline="") as f:
            f.write("".join(f"{name}\r\n" for name in names))

        vars_copy = os.path.join(work, "vars.fd")
        shutil.copy(runner.firmware_files(arch)[1], vars_copy)
        enrolled, text = _boot(arch, work, vars_copy, launcher, auths, timeout, "enroll")
        outcome.seconds += enrolled.seconds
        statuses = dict(ENROLLED.findall(text))
        modes = MODE.findall(text)
        if sorted(statuses) != ["0", "1", "2"]:
            raise runner.Failure(runner.EXIT_BOOT_FAILED, "the enrollment boot did not finish "
                                                          "(--keep DIR keeps its console)")
        failed = {k: v for k, v in statuses.items() if v != "Success"}
        if failed or not modes or modes[-1] != ("1", "0"):
            raise runner.Failure(runner.EXIT_USAGE, f"{arch} firmware cannot enforce Secure Boot: "
                                 f"enrolling db, KEK, PK gave "
                                 f"{', '.join(statuses[k] for k in sorted(statuses))}; "
                                 f"SecureBoot and SetupMode then read "
                                 f"{' and '.join(modes[-1]) if modes else 'nothing'}")

        ran, text = _boot(arch, work, vars_copy, launcher, volume_files + [launch_list],
                          timeout, "run")
        outcome.seconds += ran.seconds
        outcome.console = ran.console
        modes = MODE.findall(text)
        if not modes:
            raise runner.Failure(runner.EXIT_REFUSED, "the firmware did not start the signed "
                                                      "launcher (--keep DIR keeps its console)")
        outcome.secure_boot = int(modes[0][0])
        sections = LAUNCH.split(text)[1:]
        for index in range(len(images)):
            body = sections[2 * index + 1] if 2 * index + 1 < len(sections) else ""
            outcome.launched.append(_launched(body))
    except runner.Failure as failure:
        outcome.exit_code, outcome.message = failure.code, str(failure)
    finally:
        if keep:
            runner.keep(keep, outcome.console,
                        {f"{name}-volume": os.path.join(work, name, "volume")
                         for name in ("enroll", "run")})
        shutil.rmtree(work, ignore_errors=True)
    return outcome


def _launched(body):
    refused = REFUSED.search(body)
    if refused:
        return Launched(refused=refused.group(1))
    try:
        raw, status = runner.between_markers(body)
    except runner.Failure:
        return Launched(refused="the launcher lost track of the image")
    return Launched(raw=raw, status=status)


def run(request, db_cert=None):
    """One image under Secure Boot, as `glyphdump-run --secure-boot` does: signed
    with a throwaway db key, or, with db_cert, run as given against it."""
    image = request.image or image_path(request.arch)
    if not os.path.isfile(image):
        return runner.RunResult(runner.EXIT_USAGE, message=f"image not found: {image}")
    if db_cert and not os.path.isfile(db_cert):
        return runner.RunResult(runner.EXIT_USAGE, message=f"certificate not found: {db_cert}")
    with tempfile.TemporaryDirectory(prefix="glyphdump-keys.") as keys:
        try:
            signer = None if db_cert else make_key(keys, "db")
        except runner.Failure as failure:
            return runner.RunResult(failure.code, message=str(failure))
        outcome = run_images(request.arch, [image], db_certs=[db_cert or signer[1]],
                             sign_with=signer, timeout=request.timeout, keep=request.keep)
    return result_of(outcome, 0)


def result_of(outcome, index):
    """The runner's result for the index-th image of outcome: exit 5 when the
    firmware refused it, 1 when it returned an error."""
    result = runner.RunResult(outcome.exit_code, message=outcome.message,
                              console=outcome.console, seconds=outcome.seconds)
    if outcome.exit_code != runner.EXIT_SUCCESS:
        return result
    launched = outcome.launched[index]
    if outcome.secure_boot != 1:
        result.exit_code = runner.EXIT_USAGE
        result.message = f"Secure Boot did not read 1 in the run boot ({outcome.secure_boot})"
    elif launched.refused:
        result.exit_code = runner.EXIT_REFUSED
        result.message = f"the firmware refused the image: {launched.refused}"
    else:
        result.raw, result.status = launched.raw, launched.status
        if launched.status != "Success":
            result.exit_code = runner.EXIT_IMAGE_ERROR
            result.message = f"the image returned status {launched.status}"
    return result

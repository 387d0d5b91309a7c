"""A request to boot (Request): what the runner is asked to boot and run, its
defaults, and the checks made of it before any boot, so that a bad request is
refused with a usage error (exit 4) and QEMU never starts for it: the
architecture and firmware family, the firmware's files (an edk2 code file must
hold a firmware volume; a U-Boot of one's own, and RISC-V's OpenSBI, must be
one for the architecture), what the request boots (its mode: an image, a shell
script, a disk or a boot file of its own, one of them), the files for the
volume, the timeout, the --keep folder, and an image's machine type and
wholeness.
"""

from dataclasses import dataclass, field, replace
import math
import os
import struct

from . import pe, qemu
from .code_arch import (FIRST_VOLUME_WITHIN, SIGNATURE_OFFSET, VOLUME_SIGNATURE, code_arch,
                        holds_volume)
from .code_arch import VOLUME_ALIGNMENT  # noqa: F401 (the tests read a volume's layout here)
from .exits import Exit, Failure
from .firmware import ARCHS, EDK2, image_path
from .quoting import quoted
from .uboot_file import opensbi_problem, uboot_problem

# Until the first of our markers, the console is the firmware booting itself:
# silence that long there is a stalled boot (seen, rarely, on AAVMF under TCG),
# which is booted again once.
STALL_SECONDS = 60.0


# What a request boots: one of these, so that a request cannot ask for two.
@dataclass(frozen=True)
class RunImage:
    """An EFI application on the volume, started by the UEFI Shell (or the
    stand-in) with args as its arguments."""
    path: str = None                      # default: the build's GlyphDump.efi
    args: tuple = ()


@dataclass(frozen=True)
class RunScript:
    """Shell commands (a file) for the UEFI Shell, instead of an image."""
    path: str


@dataclass(frozen=True)
class BootDisk:
    """A private copy of a disk image (the stick `make usb` writes), booted
    by the firmware's own removable-media boot."""
    path: str
    read_only: bool = False               # served read-only, as a locked stick
    write_log: str = None                 # every write logged here (QEMU's blklogwrites)


@dataclass(frozen=True)
class BootFile:
    """A file of the caller's, booted from the volume's removable-media path:
    no shell; the caller reads the console itself (runner.boot)."""
    path: str


MODES = (RunImage, RunScript, BootDisk, BootFile)
# A disk is booted as it is: nothing of the volume's goes with it.
DISK_AS_IT_IS = "--disk boots the stick as it is: no --image, --file, --script or image arguments"


@dataclass
class Request:
    arch: str = "ia32"
    firmware: str = None                  # EDK2 or UBOOT; default: the architecture's own
    mode: object = field(default_factory=RunImage)  # one of MODES: what is booted and run
    code: str = None                      # default: $OVMF_CODE or Debian's firmware; U-Boot's
    opensbi: str = None                   # U-Boot on riscv64: the OpenSBI it runs under
    vars: str = None                      # default: $OVMF_VARS or Debian's store
    files: list = field(default_factory=list)  # more files for the volume, by their names
    timeout: float = 180.0                # for the whole run, a second boot too
    stall_seconds: float = STALL_SECONDS  # silence that counts as a stalled boot
    keep: str = None                      # keep the volume and console.log in this folder
    accel: str = "tcg"
    skip_countdown: bool = True
    keep_vars: str = None                 # edk2: the variable store as the boot left it, here
    volume_files: dict = field(default_factory=dict)  # name on the volume -> host file
    translation_log: str = None           # QEMU logs here each block it translates (make bench)
    watch: object = None                  # shown the console as it grows: watch(console)

    # The disk's, as QEMU's command line reads them; None and False for a volume.
    @property
    def disk(self):
        return self.mode.path if isinstance(self.mode, BootDisk) else None

    @property
    def read_only(self):
        return isinstance(self.mode, BootDisk) and self.mode.read_only

    @property
    def write_log(self):
        return self.mode.write_log if isinstance(self.mode, BootDisk) else None


def check_file(path, what):
    """Refuses (bad request) a path that is no file: missing, or a folder."""
    if os.path.isdir(path):
        raise Failure(Exit.USAGE, f"{what} is a folder, not a file: {path}")
    if not os.path.isfile(path):
        raise Failure(Exit.USAGE, f"{what} not found: {path}")


def check_image(path, arch):
    """Refuses (bad request) a file that is not a whole PE image for arch's
    machine: the firmware would not load it."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        image = pe.read_image(data)
    except struct.error:
        raise Failure(Exit.USAGE, f"not a whole EFI image, the file is cut short: {path}")
    except ValueError as error:
        raise Failure(Exit.USAGE, f"not an EFI image ({error}): {path}")
    wanted = ARCHS[arch].pe_machine
    if image.machine != wanted:
        names = {record.pe_machine: name for name, record in ARCHS.items()}
        other = names.get(image.machine, "no architecture here")
        raise Failure(Exit.USAGE, f"{path} is an image for machine 0x{image.machine:X} ({other}), "
                                  f"not for {arch} (0x{wanted:X})")
    if image.magic != pe.magic_for(ARCHS[arch]):
        raise Failure(Exit.USAGE, f"{path} has the optional header of a PE32"
                                  f"{'+' if image.magic == pe.PE32_PLUS else ''} image "
                                  f"(0x{image.magic:X}), not of an {arch} one")
    for section in image.sections:
        if section.raw_at + section.raw_size > len(data):
            raise Failure(Exit.USAGE, f"not a whole EFI image, the file is cut short before its "
                                      f"section {section.name} ends: {path}")


def _check_code(path, arch, named_by):
    """Refuses a file that holds no firmware volume where an edk2 code file has
    one, and one whose modules are another architecture's (named_by says
    where the path came from)."""
    with open(path, "rb") as f:
        head = f.read(FIRST_VOLUME_WITHIN + SIGNATURE_OFFSET + len(VOLUME_SIGNATURE))
    if not holds_volume(head):
        raise Failure(Exit.USAGE, f"not an edk2 firmware code file (no firmware volume in its "
                                  f"first {FIRST_VOLUME_WITHIN // 1024} KiB): {path}")
    built_for = code_arch(path)
    if built_for not in (None, arch):
        raise Failure(Exit.USAGE, f"{named_by} {path} is edk2 code for {built_for}, "
                                  f"not for {arch}")


def resolved(request):
    """A copy of request with its defaults filled in, the one place that reads
    $OVMF_CODE and $OVMF_VARS; refuses a request whose files are missing."""
    arch = ARCHS.get(request.arch)
    if arch is None:
        raise Failure(Exit.USAGE, f"unknown architecture {quoted(request.arch)}; "
                                  f"one of {', '.join(ARCHS)}")
    family = request.firmware or arch.default_family
    firmware = arch.firmware.get(family)
    if firmware is None:
        raise Failure(Exit.USAGE, f"no {family} firmware for {arch.name} here; "
                                  f"{' or '.join(arch.firmware)}")
    request = replace(request, firmware=family)
    if request.opensbi and "opensbi" not in dict(firmware.own):
        raise Failure(Exit.USAGE, "--opensbi names the OpenSBI that U-Boot runs under, on "
                                  "riscv64 alone")
    if family == EDK2:
        # $OVMF_CODE stands for every architecture: one that is not this one's is refused.
        named_by = ("--code" if request.code else "$OVMF_CODE" if os.environ.get("OVMF_CODE")
                    else "Debian's")
        request = replace(request,
                          code=request.code or os.environ.get("OVMF_CODE") or firmware.code.path,
                          vars=request.vars or os.environ.get("OVMF_VARS") or firmware.vars.path)
        for path, what in ((request.code, "firmware code file"),
                           (request.vars, "firmware variable file")):
            check_file(path, what)
        _check_code(request.code, arch.name, named_by)
    else:
        _check_own_uboot(request, firmware)
    request = replace(request, mode=_resolved_mode(request))
    for path in [*request.files, *request.volume_files.values()]:
        check_file(path, "file")
    if not (isinstance(request.timeout, (int, float)) and math.isfinite(request.timeout) and
            request.timeout > 0):
        raise Failure(Exit.USAGE, f"the timeout must be a number of seconds above 0, "
                                  f"not {request.timeout!r}")
    if request.keep and os.path.exists(request.keep) and not os.path.isdir(request.keep):
        raise Failure(Exit.USAGE, f"--keep names a folder to keep the run in; {request.keep} "
                                  "is a file")
    if request.accel == "kvm":
        qemu.check_kvm()
    return request


def _check_own_uboot(request, firmware):
    """Refuses (bad request) --vars, a file of one's own (--code, --opensbi)
    that is not one for the architecture, and Debian's files missing where
    none of one's own stands in for them."""
    if request.vars:
        raise Failure(Exit.USAGE, "--vars names an edk2 build's variable store; U-Boot has none")
    own = qemu.own_files(firmware, request)
    for name, path in qemu.firmware_files(firmware):
        if not own.get(name) and not os.path.isfile(path):
            raise Failure(Exit.USAGE, f"firmware file not found: {path} (install "
                                      f"Debian's {' and '.join(firmware.packages)}, or give "
                                      "one of your own: --code, on riscv64 --opensbi)")
    for option, name in firmware.own:
        path = getattr(request, option)
        if not path:
            continue
        check_file(path, "U-Boot file" if option == "code" else "OpenSBI file")
        problem = (uboot_problem(path, request.arch, as_kernel=name == "kernel")
                   if option == "code" else opensbi_problem(path))
        if problem:
            raise Failure(Exit.USAGE, f"--{option} {problem}")


def _resolved_mode(request):
    """request's mode, an image's default filled in; refuses what is not a
    mode, a missing script, disk or boot file, and a disk with files for the
    volume. (An image is checked with the commands: runner.run_commands.)"""
    mode = request.mode
    if type(mode) not in MODES:
        raise Failure(Exit.USAGE, f"a request boots one of {', '.join(m.__name__ for m in MODES)}, "
                                  f"not {mode!r}")
    if isinstance(mode, RunImage):
        return replace(mode, path=mode.path or image_path(request.arch), args=tuple(mode.args))
    if isinstance(mode, BootDisk) and (request.files or request.volume_files):
        raise Failure(Exit.USAGE, DISK_AS_IT_IS)
    check_file(mode.path, "disk image" if isinstance(mode, BootDisk) else "file")
    return mode

"""The one table of architectures and firmware families: what each
architecture's images are, the firmware each runs on as Debian ships it, and
how QEMU boots each pair of architecture and firmware family: edk2 (OVMF,
AAVMF) and U-Boot. The runner, the image checks, the stick, the build and
scripts/install-deps.sh all read it; run as a script it answers the build's
and the installer's questions (see the end)."""

from dataclasses import dataclass, field
import os
import sys

EDK2, UBOOT = "edk2", "u-boot"
FAMILIES = (EDK2, UBOOT)
# What each family answers for "Z", a file in tests/firmware/expected/: edk2
# has a font service, U-Boot none.
EXPECTED_ANSWER = {EDK2: "report-Z.txt", UBOOT: "no-font-service.txt"}


@dataclass(frozen=True)
class File:
    """A firmware file, and the Debian package that ships it."""
    path: str
    package: str


@dataclass(frozen=True)
class Firmware:
    family: str               # EDK2 or UBOOT
    flags: tuple              # QEMU's board and CPU for it, each commented
    code: File = None         # edk2: firmware code, mapped read-only as pflash unit 0
    vars: File = None         # edk2: variable store, copied and mapped as pflash unit 1
    bios: File = None         # what QEMU runs from the reset vector (-bios)
    kernel: File = None       # what that runs next, which QEMU loads (-kernel)
    # U-Boot: the files a build of one's own stands in for, (the request's
    # field, the file above): --code for U-Boot, --opensbi for OpenSBI.
    own: tuple = ()
    stick_test: bool = False  # the stick test boots its stick on this pair
    secure_boot: bool = False  # the build enforces UEFI Secure Boot
    # edk2: Debian's code and store with its maker's (Microsoft's) keys
    # enrolled and Secure Boot on, as a PC comes: (code File, vars File).
    makers_keys: tuple = ()

    @property
    def files(self):
        return [f for f in (self.code, self.vars, self.bios, self.kernel) if f]

    @property
    def packages(self):
        return list(dict.fromkeys(f.package for f in self.files))


@dataclass(frozen=True)
class Arch:
    name: str
    qemu: str                 # the QEMU system emulator
    qemu_package: str         # the Debian package that has it
    boot_file: str            # the removable-media boot path's file name
    pe_machine: int           # the PE header's machine field
    status_bits: int          # the width of EFI_STATUS: 64 for PE32+ images, 32 for PE32
    firmware: dict = field(default_factory=dict)  # family -> Firmware
    default_family: str = EDK2                     # edk2 where Debian has it

    @property
    def boot_name(self):
        """The architecture as the removable-media path names it: IA32, AA64, ..."""
        return self.boot_file[len("BOOT"):-len(".EFI")]

    def unnamed_status(self, code, error=True):
        """A status the firmware has no name for, as %r prints it."""
        value = (1 << (self.status_bits - 1) if error else 0) | code
        return f"{value:0{self.status_bits // 4 if error else 8}X}"


def _ovmf(name):
    return f"/usr/share/OVMF/{name}"


def _aavmf(name, package):
    return File(f"/usr/share/AAVMF/{name}", package)


def _uboot(board, name):
    return File(f"/usr/lib/u-boot/{board}/{name}", "u-boot-qemu")


# AAVMF's boot manager waits five seconds for a key before it boots anything,
# unless QEMU's boot menu names another wait (OVMF's is none already): none.
AAVMF_NO_WAIT = ("-boot", "menu=on,splash-time=0")
# Where U-Boot runs from the reset vector, --code stands in for it there.
UBOOT_AS_BIOS = (("code", "bios"),)

ARCHS = {
    "ia32": Arch(
        "ia32", "qemu-system-i386", "qemu-system-x86", "BOOTIA32.EFI", 0x014C, 32, {
            EDK2: Firmware(EDK2, (
                # Debian's IA32 build is a Secure Boot build: its variable store
                # lives in SMM, so the board needs SMM ...
                "-machine", "q35,smm=on",
                # ... and a pflash that only SMM may write.
                "-global", "driver=cfi.pflash01,property=secure,value=on"),
                code=File(_ovmf("OVMF32_CODE_4M.secboot.fd"), "ovmf-ia32"),
                vars=File(_ovmf("OVMF32_VARS_4M.fd"), "ovmf-ia32"), stick_test=True,
                secure_boot=True),
            # QEMU's default board (i440FX), named by no flag: on q35 U-Boot sees
            # no virtio disk.
            UBOOT: Firmware(UBOOT, (), bios=_uboot("qemu-x86", "u-boot.rom"),
                            own=UBOOT_AS_BIOS),
        }),
    "x64": Arch(
        "x64", "qemu-system-x86_64", "qemu-system-x86", "BOOTX64.EFI", 0x8664, 64, {
            EDK2: Firmware(EDK2, (
                "-machine", "q35"),  # the chipset OVMF is built for
                code=File(_ovmf("OVMF_CODE_4M.fd"), "ovmf"),
                vars=File(_ovmf("OVMF_VARS_4M.fd"), "ovmf"), secure_boot=True,
                makers_keys=(File(_ovmf("OVMF_CODE_4M.ms.fd"), "ovmf"),
                             File(_ovmf("OVMF_VARS_4M.ms.fd"), "ovmf"))),
            # QEMU's default board (i440FX), as for IA32.
            UBOOT: Firmware(UBOOT, (), bios=_uboot("qemu-x86_64", "u-boot.rom"),
                            own=UBOOT_AS_BIOS),
        }),
    "aarch64": Arch(
        "aarch64", "qemu-system-aarch64", "qemu-system-arm", "BOOTAA64.EFI", 0xAA64, 64, {
            EDK2: Firmware(EDK2, (
                # AAVMF targets QEMU's generic "virt" board; TCG needs a CPU named.
                "-machine", "virt", "-cpu", "cortex-a57", *AAVMF_NO_WAIT),
                code=_aavmf("AAVMF_CODE.fd", "qemu-efi-aarch64"),
                vars=_aavmf("AAVMF_VARS.fd", "qemu-efi-aarch64"), secure_boot=True),
            UBOOT: Firmware(UBOOT, (
                # U-Boot's qemu_arm64 build is made for the same board and CPU.
                "-machine", "virt", "-cpu", "cortex-a57"),
                bios=_uboot("qemu_arm64", "u-boot.bin"), own=UBOOT_AS_BIOS, stick_test=True,
                secure_boot=True),
        }),
    "arm": Arch(
        # The firmware loads Thumb images marked 0x1C2 only.
        "arm", "qemu-system-arm", "qemu-system-arm", "BOOTARM.EFI", 0x01C2, 32, {
            EDK2: Firmware(EDK2, (
                # AAVMF32 targets the "virt" board too; TCG needs a CPU named,
                # here an ARMv7-A one.
                "-machine", "virt", "-cpu", "cortex-a15", *AAVMF_NO_WAIT),
                code=_aavmf("AAVMF32_CODE.fd", "qemu-efi-arm"),
                vars=_aavmf("AAVMF32_VARS.fd", "qemu-efi-arm"), secure_boot=True),
            UBOOT: Firmware(UBOOT, (
                # U-Boot's qemu_arm build is made for the same board and CPU.
                "-machine", "virt", "-cpu", "cortex-a15"),
                bios=_uboot("qemu_arm", "u-boot.bin"), own=UBOOT_AS_BIOS),
        }),
    "riscv64": Arch(
        "riscv64", "qemu-system-riscv64", "qemu-system-misc", "BOOTRISCV64.EFI", 0x5064, 64, {
            UBOOT: Firmware(UBOOT, (
                # The generic board OpenSBI and U-Boot's qemu-riscv64 builds target.
                "-machine", "virt",),
                # OpenSBI in machine mode, jumping to U-Boot in supervisor mode.
                bios=File("/usr/lib/riscv64-linux-gnu/opensbi/generic/fw_jump.elf", "opensbi"),
                kernel=_uboot("qemu-riscv64_smode", "u-boot.bin"),
                own=(("code", "kernel"), ("opensbi", "bios"))),
        }, default_family=UBOOT),  # Debian has no edk2 for RISC-V
}

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def build_dir():
    """Where `make` puts the images: $GLYPHDUMP_BUILD, or build/ in the tree."""
    return os.environ.get("GLYPHDUMP_BUILD") or os.path.join(ROOT, "build")


def image_path(arch, name="GlyphDump.efi"):
    return os.path.join(build_dir(), arch, name)


def pairs():
    """Every pair of architecture and firmware family that can be booted here."""
    return [(arch, family) for arch, record in ARCHS.items() for family in record.firmware]


def stick_pairs():
    """The pairs the stick test boots its sticks on."""
    return [(arch, family) for arch, family in pairs()
            if ARCHS[arch].firmware[family].stick_test]


@dataclass(frozen=True)
class PairTest:
    """A firmware test of one pair, tests/tools/test_<script>.py, as the
    build registers it: named name, given arch as $GLYPHDUMP_ARCH and the
    environment's other variables (VARIABLE=value)."""
    name: str
    script: str
    arch: str
    long: bool = False        # many boots: make test-long's, not make test's
    timeout: int = 90         # seconds: a few times its time, and a second boot after a stall
    cost: int = 0             # ctest starts the dearest first
    environment: tuple = ()


# The edk2 architectures by how long a boot takes on TCG, quickest first:
# AAVMF's some 2.5 s, OVMF's 5 (IA32's variable store lives in SMM).
EDK2_QUICKEST_FIRST = ("aarch64", "arm", "ia32", "x64")


def secure_boot_tests(archs):
    """The Secure Boot tests for the architectures a build covers: on each
    edk2 pair, test_secure_boot.py, in make test on the quickest to boot and
    long on the others, since each costs an enrolling boot and they differ
    only in the firmware; the runner's command line under Secure Boot (two
    boots more) on the second in the records' order, or on the only one. A
    PC's path, on the pair whose store has its maker's keys (many boots,
    long), and of its stick's refusals the firmware's in make test, on the
    quickest. U-Boot's, on each U-Boot build that enforces it."""
    covered = [name for name in ARCHS if name in archs]
    edk2 = [name for name in covered
            if EDK2 in ARCHS[name].firmware and ARCHS[name].firmware[EDK2].secure_boot]
    quickest = sorted(edk2, key=EDK2_QUICKEST_FIRST.index)[:1]
    command_line = edk2[1:2] or edk2[:1]
    tests = [PairTest(f"tools.{arch}.secure-boot", "secure_boot", arch, long=[arch] != quickest,
                      timeout=180 if arch == command_line[0] else 105, cost=7,
                      environment=(f"GLYPHDUMP_COMMAND_LINE_ARCH={command_line[0]}",))
             for arch in edk2]
    tests += [PairTest(f"tools.{arch}.{script.replace('_', '-')}", script, arch, long=True,
                       timeout=timeout)
              for arch in edk2 if ARCHS[arch].firmware[EDK2].makers_keys
              for script, timeout in (("secure_boot_stick", 270), ("enroll_menu", 480))]
    # Of the stick's, make test boots one refusal on the quickest: the firmware's
    # of an unsigned start-up image on a signed stick, exit 5 (two boots).
    tests += [PairTest(f"tools.{arch}.secure-boot-stick.refused", "secure_boot_stick", arch,
                       timeout=60, cost=7, environment=("GLYPHDUMP_ONLY=firmware_refuses",))
              for arch in quickest]
    tests += [PairTest(f"tools.{arch}.u-boot.secure-boot", "secure_boot_uboot", arch)
              for arch in covered
              if UBOOT in ARCHS[arch].firmware and ARCHS[arch].firmware[UBOOT].secure_boot]
    return tests


def first_arch_of(script):
    """The architecture secure_boot_tests runs script on first, of them all:
    the test's own when it is run by hand."""
    return next(test.arch for test in secure_boot_tests(ARCHS) if test.script == script)


def request_problem(archs, family=None, one=False):
    """What is wrong with a build's ARCH= (words; `all` for every one unless
    one) and FIRMWARE=, as make's variables name them, with the values the
    records have; None when nothing is. A family must be there for one of the
    architectures at least."""
    every = ", ".join(ARCHS)
    if one and (len(archs) != 1 or archs == ["all"]):
        given = " ".join(archs)
        what = "stands for every architecture" if given == "all" else "is not one architecture"
        return f"ARCH={given} {what}; this target takes one: {every}"
    for arch in archs:
        if arch != "all" and arch not in ARCHS:
            return (f"ARCH={arch} is no architecture here: {every}" +
                    ("" if one else ", or all for every one"))
    if family is None:
        return None
    if family not in FAMILIES:
        return f"FIRMWARE={family} is no firmware family: {', '.join(FAMILIES)}"
    covered = list(ARCHS) if "all" in archs else archs
    if not any(family in ARCHS[arch].firmware for arch in covered):
        return "; ".join(f"FIRMWARE={family} is not there for ARCH={arch}: {arch} has "
                         f"{' and '.join(ARCHS[arch].firmware)}" for arch in covered)
    return None


def group_pairs(group):
    """The pairs an installer group names: FAMILY-ARCH one pair, default-ARCH
    the architecture's own family (what `make run` boots), firmware-ARCH every
    family of it; ARCH may be all. An architecture, a family or a pair the
    records do not have, and a name of another form, are a ValueError that
    names what they have."""
    for kind in (*FAMILIES, "default", "firmware"):
        if group.startswith(kind + "-"):
            arch = group[len(kind) + 1:]
            break
    else:
        raise ValueError(f"not a firmware group: {group!r}; a group is FAMILY-ARCH (FAMILY "
                         f"{' or '.join(FAMILIES)}), default-ARCH or firmware-ARCH")
    problem = request_problem([arch], kind if kind in FAMILIES else None)
    if problem:
        raise ValueError(problem)
    chosen = []
    for name in list(ARCHS) if arch == "all" else [arch]:
        record = ARCHS[name]
        families = {"firmware": list(record.firmware),
                    "default": [record.default_family]}.get(kind, [kind])
        chosen += [(name, family) for family in families if family in record.firmware]
    return chosen


def needs(groups):
    """What the groups' pairs need installed, as (command or file, package)."""
    found = []
    for group in groups:
        for arch, family in group_pairs(group):
            record = ARCHS[arch]
            found.append((record.qemu, record.qemu_package))
            found += [(f.path, f.package) for f in record.firmware[family].files]
    return list(dict.fromkeys(found))


def main(argv):
    """For the build and the installer, with nothing but this table read:
      (no option)         the pairs as a CMake list, arch:family;
      --archs             every architecture, by words;
      --stick-archs       the architectures of the stick test's pairs;
      --secure-boot-tests ARCH...  the Secure Boot tests for these architectures, a line
                          each: name script arch long(0 or 1) timeout cost VARIABLE=value...;
      --boot-name ARCH    the architecture as the removable-media path names it;
      --expected-answers  the files in tests/firmware/expected/ the families answer, by words;
      --needs GROUP...    what the groups need: a line `command-or-file package` each;
      --check [--one] [--firmware FAMILY] ARCH...  what is wrong with make's ARCH=
                          (--one: a target that takes one) and FIRMWARE=, a line, exit 1."""
    if not argv:
        print(";".join(f"{arch}:{family}" for arch, family in pairs()), end="")
    elif argv == ["--archs"]:
        print(" ".join(ARCHS))
    elif argv == ["--stick-archs"]:
        print(" ".join(arch for arch, _ in stick_pairs()))
    elif argv[:1] == ["--secure-boot-tests"]:
        print("".join(" ".join([test.name, test.script, test.arch, str(int(test.long)),
                                str(test.timeout), str(test.cost), *test.environment]) + "\n"
                      for test in secure_boot_tests(argv[1:])), end="")
    elif argv == ["--expected-answers"]:
        print(" ".join(dict.fromkeys(EXPECTED_ANSWER.values())))
    elif argv[0] == "--boot-name" and len(argv) == 2 and argv[1] in ARCHS:
        print(ARCHS[argv[1]].boot_name, end="")
    elif argv[0] == "--check":
        rest = argv[1:]
        one = rest[:1] == ["--one"]
        rest = rest[1:] if one else rest
        family = rest[1] if rest[:1] == ["--firmware"] and len(rest) > 1 else None
        problem = request_problem(rest[2:] if family is not None else rest, family, one)
        if problem:
            sys.exit(problem)
    elif argv[0] == "--needs":
        try:
            print("".join(f"{what} {package}\n" for what, package in needs(argv[1:])), end="")
        except ValueError as error:
            sys.exit(f"firmware.py: {error}")
    else:
        sys.exit(main.__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])

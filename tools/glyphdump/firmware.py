"""The firmware each architecture runs on, as Debian ships it, and how QEMU
boots each pair of architecture and firmware family: edk2 (OVMF, AAVMF) and
U-Boot."""

from dataclasses import dataclass, field
import os

EDK2, UBOOT = "edk2", "u-boot"
FAMILIES = (EDK2, UBOOT)


@dataclass(frozen=True)
class Firmware:
    family: str               # EDK2 or UBOOT
    packages: tuple           # the Debian packages with its files
    flags: tuple              # QEMU's board, CPU and firmware, commented where each is made
    code: str = ""            # edk2: firmware code, mapped read-only as pflash unit 0
    vars: str = ""            # edk2: variable store, copied and mapped as pflash unit 1

    @property
    def files(self):
        """The firmware files the flags and pflash units name."""
        named = [self.code, self.vars] if self.family == EDK2 else []
        return named + [flag for flag in self.flags if flag.startswith("/")]


@dataclass(frozen=True)
class Arch:
    name: str
    qemu: str                 # the QEMU system emulator
    qemu_package: str         # the Debian package that has it
    boot_file: str            # the removable-media boot path's file name
    pe_machine: int           # the PE header's machine field
    pe_magic: int             # 0x10B PE32, 0x20B PE32+
    status_bits: int          # the width of EFI_STATUS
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


UBOOT_FILES = "/usr/lib/u-boot"
ARCHS = {
    "ia32": Arch(
        "ia32", "qemu-system-i386", "qemu-system-x86", "BOOTIA32.EFI", 0x014C, 0x10B, 32, {
            EDK2: Firmware(EDK2, ("ovmf-ia32",), (
                # Debian's IA32 build is a Secure Boot build: its variable store
                # lives in SMM, so the board needs SMM and a pflash that only SMM
                # may write.
                "-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"),
                "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", "/usr/share/OVMF/OVMF32_VARS_4M.fd"),
            # QEMU's default board (i440FX): on q35 U-Boot sees no virtio disk.
            UBOOT: Firmware(UBOOT, ("u-boot-qemu",), ("-bios", f"{UBOOT_FILES}/qemu-x86/u-boot.rom")),
        }),
    "x64": Arch(
        "x64", "qemu-system-x86_64", "qemu-system-x86", "BOOTX64.EFI", 0x8664, 0x20B, 64, {
            EDK2: Firmware(EDK2, ("ovmf",), (
                "-machine", "q35"),  # the chipset OVMF is built for
                "/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"),
            UBOOT: Firmware(UBOOT, ("u-boot-qemu",),
                            ("-bios", f"{UBOOT_FILES}/qemu-x86_64/u-boot.rom")),
        }),
    "aarch64": Arch(
        "aarch64", "qemu-system-aarch64", "qemu-system-arm", "BOOTAA64.EFI", 0xAA64, 0x20B, 64, {
            EDK2: Firmware(EDK2, ("qemu-efi-aarch64",), (
                # AAVMF targets QEMU's generic "virt" board; TCG needs a CPU named.
                "-machine", "virt", "-cpu", "cortex-a57"),
                "/usr/share/AAVMF/AAVMF_CODE.fd", "/usr/share/AAVMF/AAVMF_VARS.fd"),
            UBOOT: Firmware(UBOOT, ("u-boot-qemu",), (
                "-machine", "virt", "-cpu", "cortex-a57",
                "-bios", f"{UBOOT_FILES}/qemu_arm64/u-boot.bin")),  # U-Boot from the reset vector
        }),
    "arm": Arch(
        # The firmware loads Thumb images marked 0x1C2 only.
        "arm", "qemu-system-arm", "qemu-system-arm", "BOOTARM.EFI", 0x01C2, 0x10B, 32, {
            EDK2: Firmware(EDK2, ("qemu-efi-arm",), (
                "-machine", "virt", "-cpu", "cortex-a15"),
                "/usr/share/AAVMF/AAVMF32_CODE.fd", "/usr/share/AAVMF/AAVMF32_VARS.fd"),
            UBOOT: Firmware(UBOOT, ("u-boot-qemu",), (
                "-machine", "virt", "-cpu", "cortex-a15",
                "-bios", f"{UBOOT_FILES}/qemu_arm/u-boot.bin")),
        }),
    "riscv64": Arch(
        "riscv64", "qemu-system-riscv64", "qemu-system-misc", "BOOTRISCV64.EFI", 0x5064, 0x20B,
        64, {
            UBOOT: Firmware(UBOOT, ("u-boot-qemu", "opensbi"), (
                "-machine", "virt",
                # OpenSBI in machine mode, jumping to U-Boot in supervisor mode,
                # which QEMU loads as the kernel.
                "-bios", "/usr/lib/riscv64-linux-gnu/opensbi/generic/fw_jump.elf",
                "-kernel", f"{UBOOT_FILES}/qemu-riscv64_smode/u-boot.bin")),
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


if __name__ == "__main__":
    import sys
    # For the builds: an architecture's boot name (--boot-name ARCH), or the
    # pairs as a CMake list, for the build that registers a test per pair.
    if sys.argv[1:2] == ["--boot-name"]:
        print(ARCHS[sys.argv[2]].boot_name, end="")
    else:
        print(";".join(f"{arch}:{family}" for arch, family in pairs()), end="")

"""The firmware each architecture runs on, as Debian ships it, and how QEMU
boots it."""

from dataclasses import dataclass
import os


@dataclass(frozen=True)
class Arch:
    name: str
    qemu: str                 # the QEMU system emulator
    qemu_package: str         # the Debian package that has it
    code: str                 # firmware code, mapped read-only as pflash unit 0
    vars: str                 # variable store, copied and mapped as pflash unit 1
    firmware_package: str
    machine: tuple            # QEMU flags for the board and CPU
    boot_file: str            # the removable-media boot path's file name
    pe_machine: int           # the PE header's machine field
    pe_magic: int             # 0x10B PE32, 0x20B PE32+
    status_bits: int          # the width of EFI_STATUS

    def unnamed_status(self, code, error=True):
        """A status the firmware has no name for, as %r prints it."""
        value = (1 << (self.status_bits - 1) if error else 0) | code
        return f"{value:0{self.status_bits // 4 if error else 8}X}"


ARCHS = {
    "ia32": Arch(
        "ia32", "qemu-system-i386", "qemu-system-x86",
        "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", "/usr/share/OVMF/OVMF32_VARS_4M.fd",
        "ovmf-ia32",
        # Debian's IA32 build is a Secure Boot build: its variable store lives
        # in SMM, so the board needs SMM and a pflash that only SMM may write.
        ("-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"),
        "BOOTIA32.EFI", 0x014C, 0x10B, 32),
    "x64": Arch(
        "x64", "qemu-system-x86_64", "qemu-system-x86",
        "/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd", "ovmf",
        ("-machine", "q35"),  # the chipset OVMF is built for
        "BOOTX64.EFI", 0x8664, 0x20B, 64),
    "aarch64": Arch(
        "aarch64", "qemu-system-aarch64", "qemu-system-arm",
        "/usr/share/AAVMF/AAVMF_CODE.fd", "/usr/share/AAVMF/AAVMF_VARS.fd", "qemu-efi-aarch64",
        # AAVMF targets QEMU's generic "virt" board; TCG needs a CPU named.
        ("-machine", "virt", "-cpu", "cortex-a57"),
        "BOOTAA64.EFI", 0xAA64, 0x20B, 64),
    "arm": Arch(
        "arm", "qemu-system-arm", "qemu-system-arm",
        "/usr/share/AAVMF/AAVMF32_CODE.fd", "/usr/share/AAVMF/AAVMF32_VARS.fd", "qemu-efi-arm",
        ("-machine", "virt", "-cpu", "cortex-a15"),
        # The firmware loads Thumb images marked 0x1C2 only.
        "BOOTARM.EFI", 0x01C2, 0x10B, 32),
    # What the image checks need; the runner cannot boot it yet: no firmware
    # files or board are named (U-Boot on OpenSBI is to come).
    "riscv64": Arch(
        "riscv64", "qemu-system-riscv64", "qemu-system-misc", "", "", "", (),
        "BOOTRISCV64.EFI", 0x5064, 0x20B, 64),
}

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def build_dir():
    """Where `make` puts the images: $GLYPHDUMP_BUILD, or build/ in the tree."""
    return os.environ.get("GLYPHDUMP_BUILD") or os.path.join(ROOT, "build")


def image_path(arch, name="GlyphDump.efi"):
    return os.path.join(build_dir(), arch, name)

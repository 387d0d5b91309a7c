"""What a firmware file of one's own is, before QEMU is given it: a U-Boot
build for the architecture, an OpenSBI for RISC-V 64, or else what it is
instead, in words for a one-line refusal.

U-Boot is told by its version string ("U-Boot 2023.01..."); its architecture
by what Debian's u-boot-qemu files show: an ELF's machine field; for a raw
binary, its default environment's arch= (arm, x86, riscv) and its first or
last bytes: an arm64 build begins with an A64 branch and an arm one with an
A32 branch, an x86 ROM image (u-boot.rom) has a jump at its reset vector, 16
bytes from its end, and on x64 a 32-bit SPL ("U-Boot SPL 20...") that starts
the 64-bit U-Boot, which an ia32 ROM has not."""

import re
import struct

from .code_arch import holds_volume

UBOOT_VERSION = re.compile(rb"U-Boot 20\d\d\.\d\d")
SPL_VERSION = re.compile(rb"U-Boot SPL 20\d\d\.\d\d")
OPENSBI_VERSION = b"OpenSBI v"
# The default environment's variables are NUL-separated.
ENVIRONMENT_ARCH = re.compile(rb"(?<![^\0])arch=([a-z0-9_]+)\0")
# The whole file is read: U-Boot builds are a few MiB at most.
READ_AT_MOST = 64 << 20
ELF_MAGIC = b"\x7fELF"
# An ELF's (class: 1 32-bit, 2 64-bit; e_machine) -> the architecture here.
ELF_MACHINES = {(1, 3): "ia32", (2, 62): "x64", (1, 40): "arm", (2, 183): "aarch64",
                (2, 243): "riscv64"}
# A ROM image fills whole 64 KiB blocks and jumps from its reset vector.
ROM_BLOCK, RESET_VECTOR_FROM_END = 64 * 1024, 16
X86_JUMPS = (0xE9, 0xEB, 0xEA)
# RISC-V's csrr a0, mhartid: where a machine-mode U-Boot begins (qemu-riscv64),
# which runs instead of OpenSBI, not under it.
READS_MHARTID = 0xF1402573


def _elf_arch(data):
    """The architecture an ELF's header names, or its machine number."""
    if len(data) < 20:
        return "no machine (its header is cut short)"
    machine = struct.unpack_from(">H" if data[5] == 2 else "<H", data, 18)[0]
    return ELF_MACHINES.get((data[4], machine), f"ELF machine {machine}")


def _x86_rom(data):
    vector = data[-RESET_VECTOR_FROM_END:][:4]
    return (len(data) % ROM_BLOCK == 0 and len(data) > 0 and
            any(byte in X86_JUMPS for byte in vector))


def _raw_arch(data):
    """The architecture a raw U-Boot binary is for, or None when it shows none."""
    found = ENVIRONMENT_ARCH.search(data)
    family = found.group(1).decode() if found else None
    word = struct.unpack_from("<I", data)[0]
    if family in ("arm", None):
        if word >> 26 == 0b000101:                            # b <reset>, A64
            return "aarch64"
        if word >> 24 == 0xEA or word >> 12 == 0xE59FF:       # b or ldr pc, A32
            return "arm"
    if family == "x86" or (family is None and _x86_rom(data)):
        if not _x86_rom(data):
            return "x86"
        return "x64" if SPL_VERSION.search(data) else "ia32"
    if family == "riscv":
        return "riscv64"
    return None


def what_it_is(data):
    """Words for what a file that is no U-Boot (or no OpenSBI) is."""
    if not data:
        return "an empty file"
    if data.startswith(ELF_MAGIC):
        return f"an ELF file for {_elf_arch(data)}"
    if data.startswith(b"MZ"):
        return "an EFI (PE) image"
    if holds_volume(data):
        return "an edk2 firmware code file"
    if UBOOT_VERSION.search(data):
        return "a U-Boot"
    if OPENSBI_VERSION in data:
        return "an OpenSBI"
    try:
        data.decode("utf-8")
        return "a text file"
    except UnicodeDecodeError:
        return "data with neither U-Boot's nor OpenSBI's version string"


def uboot_problem(path, arch, as_kernel):
    """What is wrong with path as U-Boot for arch, in words that name it, or
    None. as_kernel: QEMU loads it with -kernel, which takes an ELF as well as
    a raw binary; -bios takes a raw binary alone."""
    with open(path, "rb") as f:
        data = f.read(READ_AT_MOST)
    if not UBOOT_VERSION.search(data):
        return f"{path} is no U-Boot: {what_it_is(data)}"
    if data.startswith(ELF_MAGIC):
        built_for = _elf_arch(data)
        if built_for == arch and not as_kernel:
            return (f"{path} is U-Boot's ELF file for {arch}; QEMU's -bios takes its raw "
                    "binary (u-boot.bin, on x86 u-boot.rom)")
    else:
        built_for = _raw_arch(data)
        if built_for is None:
            return (f"{path} is a U-Boot whose architecture neither its environment nor "
                    "its code shows")
        if built_for == "x86" and arch in ("ia32", "x64"):
            return (f"{path} is U-Boot for x86 but no ROM image (no jump at its reset "
                    "vector): QEMU's -bios takes u-boot.rom")
        if built_for == "riscv64" == arch and struct.unpack_from("<I", data)[0] == READS_MHARTID:
            return (f"{path} is a machine-mode U-Boot for riscv64 (qemu-riscv64), which runs "
                    "without OpenSBI; under it runs the supervisor-mode one (qemu-riscv64_smode)")
    if built_for != arch:
        return f"{path} is U-Boot for {built_for}, not for {arch}"
    return None


def opensbi_problem(path):
    """What is wrong with path as OpenSBI for riscv64, in words, or None."""
    with open(path, "rb") as f:
        data = f.read(READ_AT_MOST)
    if OPENSBI_VERSION not in data:
        return f"{path} is no OpenSBI: {what_it_is(data)}"
    if data.startswith(ELF_MAGIC) and _elf_arch(data) != "riscv64":
        return f"{path} is OpenSBI for {_elf_arch(data)}, not for riscv64"
    return None

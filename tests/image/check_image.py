#!/usr/bin/python3
"""Checks an EFI image the way modern firmware expects it built, from its own
headers: the PE/COFF rules for its layout (pe_rules.py), PE32 or PE32+ and
the machine for its architecture, subsystem EFI
application, relocatable (base relocations wherever there are absolute
addresses), NX compatibility, 4 KiB section alignment, no section both
writable and executable, code alone executable, no imports, no C++ initialiser
table (there is no runtime to run one), base relocations of the portable kinds
alone (every loader applies HIGHLOW or DIR64; U-Boot's applies nothing else),
and, on ARM, AArch64 and RISC-V 64, no floating-point or vector instruction
(the firmware leaves those units off)."""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from glyphdump import pe  # noqa: E402
from glyphdump.firmware import ARCHS  # noqa: E402
import pe_rules  # noqa: E402

# The kinds of image the build makes, by their subsystem.
SUBSYSTEMS = {"application": pe.SUBSYSTEMS["efi_application"],
              "driver": pe.SUBSYSTEMS["efi_boot_service_driver"]}

# How llvm-objdump must read each architecture's code to see every instruction.
DISASSEMBLY = {"arm": ["--triple=thumbv7-windows", "--mattr=+neon,+vfp4"],
               "aarch64": ["--triple=aarch64-windows", "--mattr=+neon,+fp-armv8"],
               "riscv64": ["--triple=riscv64", "--mattr=+m,+a,+c,+f,+d"]}
# Operands naming floating-point or vector registers, or a VFP/NEON mnemonic.
# On RISC-V every F and D mnemonic starts with f (fence, the one integer
# instruction that does, aside) and f0-f31 go by number or ABI name.
FP_OPERAND = {"arm": re.compile(r"\b[dqs]\d+\b"), "aarch64": re.compile(r"\b[qdsvhb]\d+\b"),
              "riscv64": re.compile(r"\bf[tsa]?\d+\b")}
FP_MNEMONIC = {"arm": re.compile(r"^v"), "aarch64": re.compile(r"^(f|ld\d|st\d)"),
               "riscv64": re.compile(r"^f(?!ence)")}


def problems(image, arch, subsystem="application"):
    found = pe_rules.problems(image)
    if image.machine != arch.pe_machine:
        found.append(f"machine {image.machine:#x}, expected {arch.pe_machine:#x}")
    if image.magic != pe.magic_for(arch):
        found.append(f"optional header magic {image.magic:#x}, expected {pe.magic_for(arch):#x}")
    if image.subsystem != SUBSYSTEMS[subsystem]:
        found.append(f"subsystem {image.subsystem}, expected EFI {subsystem} "
                     f"({SUBSYSTEMS[subsystem]})")
    if not image.dll_characteristics & pe.DLL_NX_COMPAT:
        found.append("not marked NX-compatible")
    if image.section_alignment != 4096:
        found.append(f"section alignment {image.section_alignment:#x}, expected 0x1000")
    directories = image.directories
    if image.characteristics & pe.FILE_RELOCS_STRIPPED or \
            not image.dll_characteristics & pe.DLL_DYNAMIC_BASE:
        found.append("not relocatable: relocations stripped or no dynamic base")
    if len(directories) <= pe.DIRECTORY_BASERELOC:
        found.append("no base relocation directory")
    if len(directories) > pe.DIRECTORY_IMPORT and directories[pe.DIRECTORY_IMPORT][1] != 0:
        found.append("the image imports from other images")
    for section in image.sections:
        if section.flags & pe.SCN_EXECUTE and section.flags & pe.SCN_WRITE:
            found.append(f"section {section.name} is both writable and executable")
        if section.flags & pe.SCN_EXECUTE and section.name != ".text":
            found.append(f"section {section.name} is executable but is not code")
        if section.name.startswith(".CRT") or section.name == ".tls":
            found.append(f"section {section.name}: the image would need a C runtime to start")
    found += unportable_relocations(image)
    return found


def unportable_relocations(image):
    """A line for each base relocation that is neither padding nor the
    word-sized address fix-up of the image's own width; the other types patch
    instructions, and some firmware refuses the whole image over one of them."""
    word = pe.RELOCATION_DIR64 if image.magic == pe.PE32_PLUS else pe.RELOCATION_HIGHLOW
    return [f"base relocation type {kind} ({image.relocation_name(kind)}) at {address:#x}: "
            f"only ABSOLUTE and {image.relocation_name(word)} are applied by every loader"
            for kind, address in image.relocations
            if kind not in (pe.RELOCATION_ABSOLUTE, word)]


def relocations(image):
    fixups = [kind for kind, _ in image.relocations if kind != pe.RELOCATION_ABSOLUTE]
    if not fixups:
        return "no absolute address to relocate"
    return f"{len(fixups)} {image.relocation_name(fixups[0])} base relocations"


def floating_point(path, arch):
    """Floating-point or vector instructions in the image's code, as text lines."""
    if arch.name not in DISASSEMBLY:
        return []
    objdump = shutil.which("llvm-objdump") or shutil.which("llvm-objdump-14")
    if objdump is None:
        return ["llvm-objdump not found: cannot look for floating-point instructions"]
    listing = subprocess.run([objdump, "-d", *DISASSEMBLY[arch.name], path],
                             capture_output=True, text=True, check=True).stdout
    found = []
    for line in listing.splitlines():
        fields = line.split("\t")
        if len(fields) < 2 or not re.match(r"^\s*[0-9a-f]+:", fields[0]):
            continue
        mnemonic, operands = fields[1].strip(), fields[2] if len(fields) > 2 else ""
        # Data in the code (Thumb branch tables) disassembles as <unknown>: no instruction.
        if mnemonic == "<unknown>":
            continue
        if FP_MNEMONIC[arch.name].search(mnemonic) or FP_OPERAND[arch.name].search(operands):
            found.append(f"instruction the firmware cannot run: {line.strip()}")
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", required=True, choices=list(ARCHS))
    parser.add_argument("--subsystem", choices=list(SUBSYSTEMS), default="application")
    parser.add_argument("--remove-if-faulty", action="store_true",
                        help="delete a faulty image, so that the next build makes it again")
    parser.add_argument("image")
    options = parser.parse_args()
    arch = ARCHS[options.arch]
    with open(options.image, "rb") as f:
        data = f.read()
    try:
        image = pe.read_image(data)
        found = problems(image, arch, options.subsystem)
    except (ValueError, struct.error) as error:
        image, found = None, [f"unreadable headers: {error}"]
    found += floating_point(options.image, arch)
    for problem in found:
        print(f"{options.image}: {problem}", file=sys.stderr)
    if found and options.remove_if_faulty:
        os.remove(options.image)
    if not found:
        print(f"{options.image}: {arch.name} EFI {options.subsystem}, {len(data)} bytes, "
              f"file alignment {image.file_alignment}, {relocations(image)}, as expected")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Checks an EFI image the way modern firmware expects it built, from its own
headers: PE32 or PE32+ and the machine for its architecture, subsystem EFI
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
from glyphdump.firmware import ARCHS  # noqa: E402
from glyphdump.pe import read_image  # noqa: E402

SUBSYSTEMS = {"application": 10, "driver": 11}
FILE_RELOCS_STRIPPED = 0x0001
DLL_DYNAMIC_BASE, DLL_NX_COMPAT = 0x0040, 0x0100
SCN_MEM_EXECUTE = 0x20000000
SCN_MEM_WRITE = 0x80000000
DIRECTORY_IMPORT, DIRECTORY_BASERELOC = 1, 5

# Base relocation types: ABSOLUTE pads a block; HIGHLOW adds the load offset to
# a 32-bit word, DIR64 to a 64-bit one. The other types patch instructions, and
# some firmware refuses the whole image over one of them.
RELOCATION_ABSOLUTE, RELOCATION_HIGHLOW, RELOCATION_DIR64 = 0, 3, 10
RELOCATION_NAMES = {1: "HIGH", 2: "LOW", 3: "HIGHLOW", 4: "HIGHADJ", 10: "DIR64"}
# Types whose meaning depends on the machine.
MACHINE_RELOCATION_NAMES = {0x01C2: {5: "ARM_MOV32", 7: "THUMB_MOV32"},
                            0x5064: {5: "RISCV_HIGH20", 7: "RISCV_LOW12I", 8: "RISCV_LOW12S"}}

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
    found = []
    if image["machine"] != arch.pe_machine:
        found.append(f"machine {image['machine']:#x}, expected {arch.pe_machine:#x}")
    if image["magic"] != arch.pe_magic:
        found.append(f"optional header magic {image['magic']:#x}, expected {arch.pe_magic:#x}")
    if image["subsystem"] != SUBSYSTEMS[subsystem]:
        found.append(f"subsystem {image['subsystem']}, expected EFI {subsystem} "
                     f"({SUBSYSTEMS[subsystem]})")
    if not image["dll"] & DLL_NX_COMPAT:
        found.append("not marked NX-compatible")
    if image["alignment"] != 4096:
        found.append(f"section alignment {image['alignment']:#x}, expected 0x1000")
    directories = image["directories"]
    if image["characteristics"] & FILE_RELOCS_STRIPPED or not image["dll"] & DLL_DYNAMIC_BASE:
        found.append("not relocatable: relocations stripped or no dynamic base")
    if len(directories) <= DIRECTORY_BASERELOC:
        found.append("no base relocation directory")
    if len(directories) > DIRECTORY_IMPORT and directories[DIRECTORY_IMPORT][1] != 0:
        found.append("the image imports from other images")
    for name, address, size, flags in image["sections"]:
        if flags & SCN_MEM_EXECUTE and flags & SCN_MEM_WRITE:
            found.append(f"section {name} is both writable and executable")
        if flags & SCN_MEM_EXECUTE and name != ".text":
            found.append(f"section {name} is executable but is not code")
        if name.startswith(".CRT") or name == ".tls":
            found.append(f"section {name}: the image would need a C runtime to start")
    found += unportable_relocations(image)
    text = [s for s in image["sections"] if s[3] & SCN_MEM_EXECUTE]
    if not any(address <= image["entry"] < address + size for _, address, size, _ in text):
        found.append(f"entry point {image['entry']:#x} is not in executable code")
    return found


def unportable_relocations(image):
    """A line for each base relocation that is neither padding nor the
    word-sized address fix-up of the image's own width."""
    word = RELOCATION_DIR64 if image["magic"] == 0x20B else RELOCATION_HIGHLOW
    names = {**RELOCATION_NAMES, **MACHINE_RELOCATION_NAMES.get(image["machine"], {})}
    return [f"base relocation type {kind} ({names.get(kind, 'unknown')}) at {address:#x}: "
            f"only ABSOLUTE and {names[word]} are applied by every loader"
            for kind, address in image["relocations"]
            if kind not in (RELOCATION_ABSOLUTE, word)]


def relocations(image):
    fixups = [kind for kind, _ in image["relocations"] if kind != RELOCATION_ABSOLUTE]
    if not fixups:
        return "no absolute address to relocate"
    return f"{len(fixups)} {RELOCATION_NAMES[fixups[0]]} base relocations"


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
        image = read_image(data)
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
              f"file alignment {image['file_alignment']}, {relocations(image)}, as expected")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

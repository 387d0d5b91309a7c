#!/usr/bin/python3
"""Turns a RISC-V 64 ELF executable into a PE32+ EFI image:
elf_to_pe.py --subsystem efi_application IN.elf OUT.efi

clang and lld write no PE/COFF for RISC-V, so the images are linked as
position-independent ELF (ld.lld -pie with cmake/uefi-riscv64.ld, which puts
each output section on its own 4 KiB page from 0x1000 on, at its image offset)
and converted here. Each output section becomes one PE section at the same
address; the R_RISCV_RELATIVE entries of .rela.dyn become DIR64 base
relocations, their addends written into the image, which is based at 0. No
timestamp: the same ELF always gives the same bytes. Any section or
relocation this does not know stops the conversion, named."""

import argparse
from dataclasses import dataclass
import os
import struct
import sys
from typing import Optional

from elftools.common.exceptions import ELFError
from elftools.elf.constants import SH_FLAGS
from elftools.elf.elffile import ELFFile

try:
    from . import pe
    from .firmware import ARCHS
except ImportError:  # run as a script, as the build runs it
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from glyphdump import pe
    from glyphdump.firmware import ARCHS

MACHINE = ARCHS["riscv64"].pe_machine
# The sections' file alignment: 32 bytes (not 512) keeps them close in the file,
# as the other images are linked.
FILE_ALIGNMENT = 32


@dataclass(frozen=True)
class Role:
    characteristics: int
    executable: bool
    writable: Optional[bool]    # None: the ELF may mark it either way
    nobits: bool


# The output sections of cmake/uefi-riscv64.ld. .rodata holds .data.rel.ro too,
# which only the loader writes, while relocating, so the ELF marks it writable.
ROLES = {
    ".text": Role(pe.SCN_CODE | pe.SCN_EXECUTE | pe.SCN_READ, True, False, False),
    ".rodata": Role(pe.SCN_DATA | pe.SCN_READ, False, None, False),
    ".data": Role(pe.SCN_DATA | pe.SCN_READ | pe.SCN_WRITE, False, True, False),
    ".bss": Role(pe.SCN_BSS | pe.SCN_READ | pe.SCN_WRITE, False, True, True),
}
# What ld.lld -pie adds for a dynamic loader: the PE needs none of it but the
# relocations, which come from .rela.dyn.
LINK_ONLY = {".rela.dyn", ".dynamic", ".dynsym", ".dynstr", ".hash", ".gnu.hash"}
R_RISCV_RELATIVE = 3
RELOCATION_NAMES = {0: "R_RISCV_NONE", 1: "R_RISCV_32", 2: "R_RISCV_64", 3: "R_RISCV_RELATIVE",
                    4: "R_RISCV_COPY", 5: "R_RISCV_JUMP_SLOT", 58: "R_RISCV_IRELATIVE"}


class ConversionError(Exception):
    pass


@dataclass
class Section:
    name: str
    address: int
    size: int
    data: bytearray     # empty for .bss: all of its size lies beyond its raw data
    characteristics: int


def align(value, to):
    return (value + to - 1) // to * to


def read_elf(stream):
    """The image's sections, the addresses that need relocating and the entry."""
    try:
        elf = ELFFile(stream)
    except ELFError as error:
        raise ConversionError(f"not an ELF file: {error}") from None
    if elf.elfclass != 64 or not elf.little_endian or elf["e_machine"] != "EM_RISCV":
        raise ConversionError("not a little-endian 64-bit RISC-V ELF file")
    if elf["e_type"] != "ET_DYN":
        raise ConversionError(f"{elf['e_type']}, not position-independent: link with -pie")
    sections, relocations = [], None
    for elf_section in elf.iter_sections():
        name, flags = elf_section.name, elf_section["sh_flags"]
        if not flags & SH_FLAGS.SHF_ALLOC:
            continue    # symbols, comments, attributes: never loaded
        if name == ".rela.dyn":
            relocations = list(elf_section.iter_relocations())
        if name in LINK_ONLY or elf_section["sh_size"] == 0:
            continue
        if name not in ROLES:
            raise ConversionError(f"section {name}: not one an EFI image is made of "
                                  f"({', '.join(ROLES)})")
        sections.append(image_section(elf_section, ROLES[name]))
    sections.sort(key=lambda s: s.address)
    addresses = [relocate(sections, r) for r in relocations or []]
    return sections, sorted(addresses), elf["e_entry"]


def image_section(elf_section, role):
    name, address, flags = elf_section.name, elf_section["sh_addr"], elf_section["sh_flags"]
    nobits = elf_section["sh_type"] == "SHT_NOBITS"
    executable, writable = bool(flags & SH_FLAGS.SHF_EXECINSTR), bool(flags & SH_FLAGS.SHF_WRITE)
    if (executable, nobits) != (role.executable, role.nobits) or \
            role.writable not in (None, writable):
        raise ConversionError(f"section {name}: flags {flags:#x} and type "
                              f"{elf_section['sh_type']} do not fit its name")
    if address % pe.PAGE or address < pe.PAGE:
        raise ConversionError(f"section {name} at {address:#x} does not start a page of its "
                              f"own after the headers: link with cmake/uefi-riscv64.ld")
    data = bytearray() if nobits else bytearray(elf_section.data())
    return Section(name, address, elf_section["sh_size"], data, role.characteristics)


def relocate(sections, relocation):
    """Writes a relative relocation's addend (the image being based at 0) where
    it applies; returns that address."""
    kind, address = relocation["r_info_type"], relocation["r_offset"]
    if kind != R_RISCV_RELATIVE:
        raise ConversionError(f"relocation type {kind} "
                              f"({RELOCATION_NAMES.get(kind, 'unknown')}) at {address:#x}: "
                              f"only R_RISCV_RELATIVE can become a base relocation")
    for section in sections:
        if section.address <= address and address + 8 <= section.address + len(section.data):
            struct.pack_into("<Q", section.data, address - section.address,
                             relocation["r_addend"])
            return address
    raise ConversionError(f"relocation at {address:#x} lies in no section with contents")


def base_relocations(addresses):
    """DIR64 base relocations, one block a 4 KiB page, each block padded with an
    ABSOLUTE entry to a multiple of 4 bytes."""
    pages = {}
    for address in addresses:
        pages.setdefault(address & ~(pe.PAGE - 1), []).append(address & (pe.PAGE - 1))
    blocks = bytearray()
    for page, offsets in sorted(pages.items()):
        entries = [pe.RELOCATION_DIR64 << 12 | offset for offset in offsets]
        entries += [0] * (len(entries) % 2)
        blocks += struct.pack(f"<II{len(entries)}H", page, 8 + 2 * len(entries), *entries)
    return bytes(blocks)


def pe_image(sections, addresses, entry, subsystem):
    sections = list(sections)
    if not any(s.address <= entry < s.address + s.size and s.characteristics & pe.SCN_EXECUTE
               for s in sections):
        raise ConversionError(f"entry point {entry:#x} lies in no code section")
    relocations = base_relocations(addresses)
    if relocations:
        at = align(max(s.address + s.size for s in sections), pe.PAGE)
        sections.append(Section(".reloc", at, len(relocations), bytearray(relocations),
                                pe.SCN_DATA | pe.SCN_READ | pe.SCN_DISCARDABLE))
    # DOS header, PE signature, file header, PE32+ optional header, section table.
    headers_size = align(pe.DOS_HEADER_SIZE + 4 + 20 + 240 + 40 * len(sections), FILE_ALIGNMENT)
    table, contents, raw_at = bytearray(), bytearray(), headers_size
    for s in sections:
        raw_size = align(len(s.data), FILE_ALIGNMENT)
        table += struct.pack("<8sIIIIIIHHI", s.name.encode("ascii"), s.size, s.address, raw_size,
                             raw_at if raw_size else 0, 0, 0, 0, 0, s.characteristics)
        contents += s.data.ljust(raw_size, b"\0")
        raw_at += raw_size

    def total(flag, raw=True):
        return sum(align(len(s.data), FILE_ALIGNMENT) if raw else s.size
                   for s in sections if s.characteristics & flag)

    image_size = align(max(s.address + s.size for s in sections), pe.PAGE)
    code_base = min(s.address for s in sections if s.characteristics & pe.SCN_CODE)
    directories = [(0, 0)] * pe.DIRECTORIES
    if relocations:
        directories[pe.DIRECTORY_BASERELOC] = (sections[-1].address, len(relocations))
    dos = bytearray(pe.DOS_HEADER_SIZE)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, pe.DOS_PE_OFFSET, pe.DOS_HEADER_SIZE)
    optional = b"".join(struct.pack("<" + kinds, *values) for kinds, *values in (
        ("H", pe.PE32_PLUS),
        ("BB", 0, 0),                                   # linker version
        ("III", total(pe.SCN_CODE), total(pe.SCN_DATA), total(pe.SCN_BSS, raw=False)),
        ("II", entry, code_base),
        ("Q", 0),                                       # image base: addresses are offsets
        ("II", pe.PAGE, FILE_ALIGNMENT),
        ("HHHHHH", 0, 0, 0, 0, 0, 0),                   # system, image, subsystem versions
        ("IIII", 0, image_size, headers_size, 0),       # no checksum
        ("HH", pe.SUBSYSTEMS[subsystem],
         pe.DLL_HIGH_ENTROPY_VA | pe.DLL_DYNAMIC_BASE | pe.DLL_NX_COMPAT),
        ("QQQQ", 0x100000, 0x1000, 0x100000, 0x1000),   # stack and heap: reserve, commit
        ("II", 0, len(directories))))
    optional += b"".join(struct.pack("<II", *d) for d in directories)
    # No timestamp, no symbols.
    file_header = struct.pack("<4sHHIIIHH", b"PE\0\0", MACHINE, len(sections), 0, 0, 0,
                              len(optional), pe.FILE_EXECUTABLE_IMAGE | pe.FILE_LARGE_ADDRESS_AWARE)
    headers = (dos + file_header + optional + table).ljust(headers_size, b"\0")
    return bytes(headers + contents)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--subsystem", choices=list(pe.SUBSYSTEMS), default="efi_application")
    parser.add_argument("elf")
    parser.add_argument("image")
    options = parser.parse_args()
    try:
        with open(options.elf, "rb") as stream:
            image = pe_image(*read_elf(stream), options.subsystem)
    except ConversionError as error:
        print(f"{options.elf}: {error}", file=sys.stderr)
        # Nor is an image from an earlier conversion left to look like this one's.
        if os.path.exists(options.image):
            os.remove(options.image)
        return 1
    # Written whole or not at all: a half-written image would look built.
    with open(options.image + ".part", "wb") as out:
        out.write(image)
    os.replace(options.image + ".part", options.image)
    return 0


if __name__ == "__main__":
    sys.exit(main())

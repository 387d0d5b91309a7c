#!/usr/bin/python3
"""Turns a RISC-V 64 ELF executable into a PE32+ EFI image:
elf_to_pe.py --subsystem efi_application IN.elf OUT.efi

clang and lld write no PE/COFF for RISC-V, so the images are linked as
position-independent ELF (ld.lld -pie with cmake/uefi-riscv64.ld, which puts
each output section on its own 4 KiB page from 0x1000 on, at its image offset)
and converted here. Each output section becomes one PE section at the same
address; the R_RISCV_RELATIVE entries of .rela.dyn become DIR64 base
relocations, their addends written into the image, which is based at 0. No
timestamp: the same ELF always gives the same bytes.

The ELF is read and checked as a loader would need it (elf.py) before
anything is made of it: any section or relocation that does not fit stops the
conversion with one line on stderr naming it. The image is written whole or
not at all, and an image from an earlier conversion never outlives a failed
one.

Exit status: 0 the image is written; 1 the ELF cannot become an image (the
line says why); 2 a usage error; 3 a file could not be read or written."""

import argparse
import os
import struct
import sys

try:
    from . import pe
    from .elf import ConversionError, Section, printable, read_elf
    from .firmware import ARCHS
except ImportError:  # run as a script, as the build runs it
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from glyphdump import pe
    from glyphdump.elf import ConversionError, Section, printable, read_elf
    from glyphdump.firmware import ARCHS

MACHINE = ARCHS["riscv64"].pe_machine
# The sections' file alignment: 32 bytes (not 512) keeps them close in the file,
# as the other images are linked.
FILE_ALIGNMENT = 32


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
    relocations = base_relocations(addresses)
    if relocations:
        at = pe.align(max(s.address + s.size for s in sections), pe.PAGE)
        sections.append(Section(".reloc", at, len(relocations), bytearray(relocations),
                                pe.SCN_DATA | pe.SCN_READ | pe.SCN_DISCARDABLE))
    # DOS header, PE signature and file header, PE32+ optional header, section table.
    optional_size = pe.OPTIONAL_FIXED_SIZE[pe.PE32_PLUS] + 8 * pe.DIRECTORIES
    headers_size = pe.align(pe.DOS_HEADER_SIZE + 24 + optional_size +
                            pe.SECTION_ENTRY_SIZE * len(sections), FILE_ALIGNMENT)
    table, contents, raw_at = bytearray(), bytearray(), headers_size
    for s in sections:
        raw_size = pe.align(len(s.data), FILE_ALIGNMENT)
        table += struct.pack("<8sIIIIIIHHI", s.name.encode("ascii"), s.size, s.address, raw_size,
                             raw_at if raw_size else 0, 0, 0, 0, 0, s.characteristics)
        contents += s.data.ljust(raw_size, b"\0")
        raw_at += raw_size

    def total(flag, raw=True):
        return sum(pe.align(len(s.data), FILE_ALIGNMENT) if raw else s.size
                   for s in sections if s.characteristics & flag)

    image_size = pe.align(max(s.address + s.size for s in sections), pe.PAGE)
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


def remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def convert(elf_path, image_path, subsystem="efi_application"):
    """Writes the image of the ELF at elf_path to image_path, whole (through a
    file beside it, renamed); ConversionError or OSError otherwise, and then
    no image is left there, not even one from an earlier conversion."""
    part = image_path + ".part"
    try:
        with open(elf_path, "rb") as stream:
            data = stream.read()
        image = pe_image(*read_elf(data), subsystem)
        with open(part, "wb") as out:
            out.write(image)
        os.replace(part, image_path)
    except BaseException:
        remove(part)
        remove(image_path)
        raise


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--subsystem", choices=list(pe.SUBSYSTEMS), default="efi_application")
    parser.add_argument("elf")
    parser.add_argument("image")
    options = parser.parse_args()
    try:
        convert(options.elf, options.image, options.subsystem)
    except ConversionError as error:
        print(printable(f"{options.elf}: {error}"), file=sys.stderr)
        return 1
    except OSError as error:
        print(printable(f"{error.filename or options.image}: {error.strerror or error}"),
              file=sys.stderr)
        return 3
    return 0


if __name__ == "__main__":
    sys.exit(main())

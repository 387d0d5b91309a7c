"""Reads a RISC-V 64 ELF executable, as cmake/uefi-riscv64.ld links it, into
the sections, relocated addresses and entry point of an EFI image, for
elf_to_pe.py to write as PE.

The ELF is checked as a loader would need it before anything is made of it:
every section it loads inside the file and inside a loaded segment, clear of
the ELF's own headers and of each other, sizes and alignments sane, the entry
point on an instruction in .text. Any section or relocation this does not
know, or an ELF that breaks one of those, is a ConversionError naming it."""

from dataclasses import dataclass
import io
import struct
from typing import Optional

from elftools.common.exceptions import ELFError
from elftools.common.utils import struct_parse
from elftools.elf.constants import SH_FLAGS
from elftools.elf.elffile import ELFFile
from elftools.elf.structs import ELFStructs

from . import pe

# The ELF64 headers' sizes: the file header, a program header, a section
# header, a .rela.dyn entry.
ELF_HEADER_SIZE, PROGRAM_HEADER_SIZE, SECTION_HEADER_SIZE, RELA_SIZE = 64, 56, 64, 24
# The most an image may span in memory. GlyphDump's images are tens of KiB, and
# the firmware must find it in one piece in the 256 MiB the runner gives it.
MAX_IMAGE_SIZE = 64 << 20
# RISC-V instructions are one or two 2-byte parcels (the C extension), aligned to one.
PARCEL = 2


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


def printable(text):
    """text with every character that is not printable written as its code:
    names read from the ELF end up in the one line that names a problem."""
    return "".join(c if c.isprintable() else f"\\x{ord(c):02x}" for c in text)


def read_elf(data):
    """The image's sections, the addresses that need relocating and the entry,
    from the ELF file's bytes; ConversionError for anything a loader could not
    take as it is."""
    elf = elf_header(data)
    segments = loaded_segments(elf, data)
    sections, relocations = [], []
    for header, name in section_headers(elf, data):
        flags = header["sh_flags"]
        if not flags & SH_FLAGS.SHF_ALLOC:
            unloaded(header, name, segments)
            continue    # symbols, comments, attributes: never loaded
        if name not in ROLES and name not in LINK_ONLY:
            raise ConversionError(f"section {name}: not one an EFI image is made of "
                                  f"({', '.join(ROLES)})")
        if name in ROLES and header["sh_size"] == 0:
            continue
        if any(s.name == name for s in sections) or (name == ".rela.dyn" and relocations):
            raise ConversionError(f"section {name} is there twice")
        if name == ".rela.dyn":
            relocations = relocation_entries(elf, header, data)
        elif name in ROLES:
            loaded(header, name, segments, elf, len(data))
            sections.append(image_section(header, name, data))
    sections.sort(key=lambda s: s.address)
    check_layout(sections)
    check_entry(sections, elf["e_entry"])
    addresses = [relocate(sections, r) for r in relocations]
    if len(set(addresses)) != len(addresses):
        twice = sorted(a for a in addresses if addresses.count(a) > 1)[0]
        raise ConversionError(f"two relocations at {twice:#x}: the loader would move it twice")
    return sections, sorted(addresses), elf["e_entry"]


def elf_header(data):
    """The ELF header, read once it is known to be whole, with its tables
    known to lie inside the file."""
    if len(data) < ELF_HEADER_SIZE or data[:4] != b"\x7fELF":
        raise ConversionError(f"not an ELF file ({len(data)} bytes, no ELF header)")
    if data[4:6] != b"\x02\x01":
        raise ConversionError("not a little-endian 64-bit ELF file")
    # Its fields first, as pyelftools reads them: opening the file reads a
    # section header, which must be known to lie inside it.
    structs = ELFStructs(little_endian=True, elfclass=64)
    structs.create_basic_structs()
    elf = struct_parse(structs.Elf_Ehdr, io.BytesIO(data), 0)
    if elf["e_machine"] != "EM_RISCV":
        raise ConversionError(f"machine {elf['e_machine']}, not RISC-V")
    if elf["e_type"] != "ET_DYN":
        raise ConversionError(f"{elf['e_type']}, not position-independent: link with -pie")
    for what, at, count, size, expected in (
            ("program", elf["e_phoff"], elf["e_phnum"], elf["e_phentsize"], PROGRAM_HEADER_SIZE),
            ("section", elf["e_shoff"], elf["e_shnum"], elf["e_shentsize"], SECTION_HEADER_SIZE)):
        if count == 0:
            raise ConversionError(f"no {what} headers")
        if size != expected:
            raise ConversionError(f"{what} headers of {size} bytes, not {expected}")
        if at < ELF_HEADER_SIZE or at + count * size > len(data):
            raise ConversionError(f"the {what} header table ({count} at {at:#x}) does not lie "
                                  f"between the ELF header and the end of the file "
                                  f"({len(data):#x} bytes)")
    if elf["e_ehsize"] != ELF_HEADER_SIZE:
        raise ConversionError(f"an ELF header of {elf['e_ehsize']} bytes, not {ELF_HEADER_SIZE}")
    if not 0 < elf["e_shstrndx"] < elf["e_shnum"]:
        raise ConversionError(f"section name table {elf['e_shstrndx']} is not one of the "
                              f"{elf['e_shnum']} sections")
    try:
        return ELFFile(io.BytesIO(data))
    except ELFError as error:
        raise ConversionError(f"unreadable ELF header: {error}") from None


def loaded_segments(elf, data):
    """The PT_LOAD program headers, each inside the file."""
    segments = []
    for index in range(elf["e_phnum"]):
        segment = struct_parse(elf.structs.Elf_Phdr, elf.stream,
                               elf["e_phoff"] + index * PROGRAM_HEADER_SIZE)
        if segment["p_type"] != "PT_LOAD":
            continue
        if segment["p_filesz"] > segment["p_memsz"] or \
                segment["p_offset"] + segment["p_filesz"] > len(data):
            raise ConversionError(f"segment {index} ({segment['p_filesz']:#x} bytes of "
                                  f"{segment['p_memsz']:#x} at file offset "
                                  f"{segment['p_offset']:#x}) does not lie inside the file")
        segments.append(segment)
    return segments


def section_headers(elf, data):
    """Each section header after the null one, with its name."""
    names = struct_parse(elf.structs.Elf_Shdr, elf.stream,
                         elf["e_shoff"] + elf["e_shstrndx"] * SECTION_HEADER_SIZE)
    if names["sh_type"] != "SHT_STRTAB" or names["sh_offset"] + names["sh_size"] > len(data):
        raise ConversionError("the section name table is no string table inside the file")
    table = data[names["sh_offset"]:names["sh_offset"] + names["sh_size"]]
    for index in range(1, elf["e_shnum"]):
        header = struct_parse(elf.structs.Elf_Shdr, elf.stream,
                              elf["e_shoff"] + index * SECTION_HEADER_SIZE)
        if header["sh_name"] >= len(table):
            raise ConversionError(f"section {index}: its name lies outside the name table")
        name = printable(table[header["sh_name"]:].split(b"\0", 1)[0].decode("latin-1"))
        yield header, name


def unloaded(header, name, segments):
    """A section not marked allocated is left out of the image: refused where
    it is one the image needs, or lies where a segment loads."""
    start, end = header["sh_offset"], header["sh_offset"] + header["sh_size"]
    if name in ROLES or name in LINK_ONLY or header["sh_type"] != "SHT_NOBITS" and \
            start < end and any(s["p_offset"] < end and start < s["p_offset"] + s["p_filesz"]
                                for s in segments):
        raise ConversionError(f"section {name} is loaded but not marked allocated "
                              f"(SHF_ALLOC): the image would lose it")


def loaded(header, name, segments, elf, file_size):
    """A section of the image: sane in size and alignment, its contents inside
    the file clear of the ELF's headers, all of it inside a loaded segment at
    the place in the file that segment gives it."""
    address, size, at = header["sh_addr"], header["sh_size"], header["sh_offset"]
    if address + size > MAX_IMAGE_SIZE:
        raise ConversionError(f"section {name} ({size:#x} bytes at {address:#x}) would make an "
                              f"image larger than {MAX_IMAGE_SIZE >> 20} MiB")
    alignment = header["sh_addralign"]
    if alignment & (alignment - 1) or alignment > pe.PAGE:
        raise ConversionError(f"section {name}: alignment {alignment:#x} is no power of two "
                              f"up to a page")
    nobits = header["sh_type"] == "SHT_NOBITS"
    if not nobits:
        if at + size > file_size:
            raise ConversionError(f"section {name} ({size:#x} bytes at file offset {at:#x}) "
                                  f"runs past the end of the file ({file_size:#x} bytes)")
        for what, start, end in (
                ("ELF header", 0, ELF_HEADER_SIZE),
                ("program headers", elf["e_phoff"],
                 elf["e_phoff"] + elf["e_phnum"] * PROGRAM_HEADER_SIZE),
                ("section headers", elf["e_shoff"],
                 elf["e_shoff"] + elf["e_shnum"] * SECTION_HEADER_SIZE)):
            if at < end and start < at + size:
                raise ConversionError(f"section {name} ({size:#x} bytes at file offset "
                                      f"{at:#x}) lies over the {what}")
    for s in segments:
        if s["p_vaddr"] <= address and address + size <= s["p_vaddr"] + s["p_memsz"] and (
                nobits or at - s["p_offset"] == address - s["p_vaddr"] and
                address + size <= s["p_vaddr"] + s["p_filesz"]):
            return
    raise ConversionError(f"section {name} ({size:#x} bytes at {address:#x}, file offset "
                          f"{at:#x}) is not where a loaded segment puts it")


def image_section(header, name, data):
    role, address, flags = ROLES[name], header["sh_addr"], header["sh_flags"]
    nobits = header["sh_type"] == "SHT_NOBITS"
    executable, writable = bool(flags & SH_FLAGS.SHF_EXECINSTR), bool(flags & SH_FLAGS.SHF_WRITE)
    if (executable, nobits) != (role.executable, role.nobits) or \
            role.writable not in (None, writable) or \
            not nobits and header["sh_type"] != "SHT_PROGBITS":
        raise ConversionError(f"section {name}: flags {flags:#x} and type "
                              f"{header['sh_type']} do not fit its name")
    if address % pe.PAGE or address < pe.PAGE:
        raise ConversionError(f"section {name} at {address:#x} does not start a page of its "
                              f"own after the headers: link with cmake/uefi-riscv64.ld")
    at, size = header["sh_offset"], header["sh_size"]
    contents = bytearray() if nobits else bytearray(data[at:at + size])
    return Section(name, address, size, contents, role.characteristics)


def check_layout(sections):
    """The sections as the PE lays them out: from the page after the headers
    on, each starting the page after the one before ends."""
    if not any(s.name == ".text" for s in sections):
        raise ConversionError("no .text: the image would have no code")
    expected = pe.PAGE
    for s in sections:
        if s.address != expected:
            raise ConversionError(f"section {s.name} at {s.address:#x}, expected {expected:#x}: "
                                  f"each section starts the page after the one before ends "
                                  f"(link with cmake/uefi-riscv64.ld)")
        expected = pe.align(s.address + s.size, pe.PAGE)


def check_entry(sections, entry):
    """The entry point on a whole instruction in .text, whose size is whole
    instruction parcels."""
    text = next(s for s in sections if s.name == ".text")
    if text.size % PARCEL:
        raise ConversionError(f"section .text: size {text.size:#x} is not whole {PARCEL}-byte "
                              f"instruction parcels")
    if not text.address <= entry < text.address + text.size or entry % PARCEL:
        raise ConversionError(f"entry point {entry:#x} is not on an instruction in .text "
                              f"({text.size:#x} bytes at {text.address:#x})")


def relocation_entries(elf, header, data):
    """The entries of .rela.dyn, known to lie inside the file."""
    at, size = header["sh_offset"], header["sh_size"]
    if header["sh_type"] != "SHT_RELA" or header["sh_entsize"] != RELA_SIZE or \
            size % RELA_SIZE or at + size > len(data) or at < ELF_HEADER_SIZE:
        raise ConversionError(f"section .rela.dyn ({size:#x} bytes at file offset {at:#x}, "
                              f"type {header['sh_type']}) holds no whole {RELA_SIZE}-byte "
                              f"relocations inside the file")
    return [struct_parse(elf.structs.Elf_Rela, elf.stream, at + index * RELA_SIZE)
            for index in range(size // RELA_SIZE)]


def relocate(sections, relocation):
    """Writes a relative relocation's addend (the image being based at 0) where
    it applies, an aligned word in data; returns that address."""
    kind, address = relocation["r_info_type"], relocation["r_offset"]
    if kind != R_RISCV_RELATIVE:
        raise ConversionError(f"relocation type {kind} "
                              f"({RELOCATION_NAMES.get(kind, 'unknown')}) at {address:#x}: "
                              f"only R_RISCV_RELATIVE can become a base relocation")
    if address % 8:
        raise ConversionError(f"relocation at {address:#x} is not on an aligned 8-byte word")
    for section in sections:
        if section.address <= address and address + 8 <= section.address + len(section.data):
            if section.characteristics & pe.SCN_CODE:
                raise ConversionError(f"relocation at {address:#x} lies in code: the converter "
                                      f"relocates data alone (link with -z text)")
            struct.pack_into("<Q", section.data, address - section.address,
                             relocation["r_addend"] % (1 << 64))
            return address
    raise ConversionError(f"relocation at {address:#x} lies in no section with contents")

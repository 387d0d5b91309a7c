"""The PE format, as far as GlyphDump's images use it: its constants, an
image's headers read back with read_image, and its base relocation blocks.
Which machine each architecture's images carry is in the architecture records
(firmware.py)."""

from dataclasses import dataclass
import struct

from .firmware import ARCHS

# The DOS header: its size, and where it holds the PE signature's offset.
DOS_HEADER_SIZE, DOS_PE_OFFSET = 0x40, 0x3C
# Where the file header's machine field stands, from the PE signature.
MACHINE_OFFSET = 4
# The optional header's magic.
PE32, PE32_PLUS = 0x10B, 0x20B
SUBSYSTEMS = {"efi_application": 10, "efi_boot_service_driver": 11, "efi_runtime_driver": 12}
# The file header's characteristics.
FILE_RELOCS_STRIPPED, FILE_EXECUTABLE_IMAGE, FILE_LARGE_ADDRESS_AWARE = 0x0001, 0x0002, 0x0020
# The optional header's DLL characteristics.
DLL_HIGH_ENTROPY_VA, DLL_DYNAMIC_BASE, DLL_NX_COMPAT = 0x0020, 0x0040, 0x0100
DIRECTORY_IMPORT, DIRECTORY_BASERELOC = 1, 5
DIRECTORIES = 16
# Section characteristics.
SCN_CODE, SCN_DATA, SCN_BSS = 0x20, 0x40, 0x80
SCN_DISCARDABLE, SCN_EXECUTE, SCN_READ, SCN_WRITE = 0x02000000, 0x20000000, 0x40000000, 0x80000000
# Base relocation types: ABSOLUTE pads a block; HIGHLOW adds the load offset to
# a 32-bit word, DIR64 to a 64-bit one. The other types patch instructions.
RELOCATION_ABSOLUTE, RELOCATION_HIGHLOW, RELOCATION_DIR64 = 0, 3, 10
RELOCATION_NAMES = {0: "ABSOLUTE", 1: "HIGH", 2: "LOW", 3: "HIGHLOW", 4: "HIGHADJ", 10: "DIR64"}
# Types whose meaning depends on the machine, by the architecture's machine field.
MACHINE_RELOCATION_NAMES = {
    ARCHS["arm"].pe_machine: {5: "ARM_MOV32", 7: "THUMB_MOV32"},
    ARCHS["riscv64"].pe_machine: {5: "RISCV_HIGH20", 7: "RISCV_LOW12I", 8: "RISCV_LOW12S"}}
# A page: EFI images align their sections to it, and a base relocation block covers one.
PAGE = 0x1000
# The optional header's size before its data directories, by its magic; a
# section table entry's size.
OPTIONAL_FIXED_SIZE = {PE32: 96, PE32_PLUS: 112}
SECTION_ENTRY_SIZE = 40


def align(value, to):
    """value rounded up to a multiple of to."""
    return (value + to - 1) // to * to


def magic_for(arch):
    """The optional header's magic for the architecture's images: PE32+ where
    EFI_STATUS has 64 bits."""
    return PE32_PLUS if arch.status_bits == 64 else PE32


@dataclass(frozen=True)
class Section:
    name: str
    address: int          # its virtual address
    size: int             # its virtual size
    flags: int            # its characteristics
    raw_size: int = 0     # the size of its data in the file
    raw_at: int = 0       # where that data starts in the file


@dataclass(frozen=True)
class RelocationBlock:
    address: int          # where the block stands in the image
    page: int             # the page its entries are offsets into
    size: int             # its SizeOfBlock
    entries: list         # (type, address) for each entry


@dataclass(frozen=True)
class Image:
    """An image's header fields, as the image checks, the benchmarks and the
    converter's tests read them."""
    machine: int
    timestamp: int
    magic: int
    entry: int
    section_alignment: int
    file_alignment: int
    characteristics: int
    subsystem: int
    dll_characteristics: int
    directories: list     # (address, size) for each data directory
    sections: list        # Section each
    blocks: list          # RelocationBlock each
    code_size: int        # SizeOfCode
    initialized_size: int     # SizeOfInitializedData
    uninitialized_size: int   # SizeOfUninitializedData
    code_base: int        # BaseOfCode
    image_size: int       # SizeOfImage
    headers_size: int     # SizeOfHeaders
    optional_size: int    # the file header's SizeOfOptionalHeader
    table_end: int        # where the section table ends in the file
    file_size: int

    @property
    def relocations(self):
        """(type, address) for each base relocation."""
        return [entry for block in self.blocks for entry in block.entries]

    def relocation_name(self, kind):
        return {**RELOCATION_NAMES,
                **MACHINE_RELOCATION_NAMES.get(self.machine, {})}.get(kind, "unknown")


def header_offset(data):
    """Where the PE signature stands; ValueError when data is no PE image."""
    if data[:2] != b"MZ":
        raise ValueError("no MZ header")
    pe = struct.unpack_from("<I", data, DOS_PE_OFFSET)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    return pe


def read_image(data):
    """The Image whose file is data; ValueError or struct.error for headers
    that cannot be read."""
    pe = header_offset(data)
    machine, count, timestamp, _, _, optional_size, characteristics = struct.unpack_from(
        "<HHIIIHH", data, pe + MACHINE_OFFSET)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    sizes = struct.unpack_from("<III", data, optional + 4)
    entry, code_base = struct.unpack_from("<II", data, optional + 16)
    section_alignment, file_alignment = struct.unpack_from("<II", data, optional + 32)
    image_size, headers_size = struct.unpack_from("<II", data, optional + 56)
    subsystem, dll = struct.unpack_from("<HH", data, optional + 68)
    directories_at = optional + OPTIONAL_FIXED_SIZE.get(magic, OPTIONAL_FIXED_SIZE[PE32])
    directory_count = struct.unpack_from("<I", data, directories_at - 4)[0]
    if directories_at + 8 * directory_count > len(data):
        raise ValueError(f"{directory_count} data directories run past the end of the file")
    directories = [struct.unpack_from("<II", data, directories_at + 8 * i)
                   for i in range(directory_count)]
    table = optional + optional_size
    sections = []
    for index in range(count):
        at = table + SECTION_ENTRY_SIZE * index
        name = data[at:at + 8].rstrip(b"\0").decode("ascii", "replace")
        virtual_size, virtual_address, raw_size, raw_at = struct.unpack_from("<IIII", data, at + 8)
        flags = struct.unpack_from("<I", data, at + 36)[0]
        sections.append(Section(name, virtual_address, virtual_size, flags, raw_size, raw_at))
    return Image(machine, timestamp, magic, entry, section_alignment, file_alignment,
                 characteristics, subsystem, dll, directories, sections,
                 relocation_blocks(data, directories, sections), *sizes, code_base,
                 image_size, headers_size, optional_size,
                 table + SECTION_ENTRY_SIZE * count, len(data))


def file_offset(sections, address, size):
    """Where the size bytes at address stand in the file; ValueError when no
    section holds them in its raw data."""
    for section in sections:
        if section.address <= address and address + size <= section.address + section.raw_size:
            return section.raw_at + address - section.address
    raise ValueError(f"no section holds {size} bytes at {address:#x}")


def relocation_blocks(data, directories, sections):
    """The base relocation directory's blocks: one a page, each entry a 4-bit
    type over a 12-bit offset in the page. ValueError for a block that cannot
    be read (one that is only not padded to 4 bytes can)."""
    if len(directories) <= DIRECTORY_BASERELOC or directories[DIRECTORY_BASERELOC][1] == 0:
        return []
    address, size = directories[DIRECTORY_BASERELOC]
    start = file_offset(sections, address, size)
    found, done = [], 0
    while done < size:
        if done + 8 > size:
            raise ValueError(f"base relocation block at {address + done:#x}: "
                             f"{size - done} bytes left, fewer than its header")
        page, block_size = struct.unpack_from("<II", data, start + done)
        if block_size < 8 or block_size % 2 or done + block_size > size:
            raise ValueError(f"base relocation block at {address + done:#x} has size {block_size}")
        entries = struct.unpack_from(f"<{(block_size - 8) // 2}H", data, start + done + 8)
        found.append(RelocationBlock(address + done, page, block_size,
                                     [(entry >> 12, page + (entry & 0xFFF)) for entry in entries]))
        done += block_size
    return found

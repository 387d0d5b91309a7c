"""Reads the PE headers of an EFI image."""

import struct

# Where the file header's machine field stands, from the PE signature.
MACHINE_OFFSET = 4


def header_offset(data):
    """Where the PE signature stands; ValueError when data is no PE image."""
    if data[:2] != b"MZ":
        raise ValueError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    return pe


def read_image(data):
    """The header fields the image checks and the benchmarks look at."""
    pe = header_offset(data)
    machine, sections, _, _, _, optional_size, characteristics = struct.unpack_from(
        "<HHIIIHH", data, pe + MACHINE_OFFSET)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    entry = struct.unpack_from("<I", data, optional + 16)[0]
    section_alignment, file_alignment = struct.unpack_from("<II", data, optional + 32)
    subsystem, dll = struct.unpack_from("<HH", data, optional + 68)
    directories_at = optional + (96 if magic == 0x10B else 112)
    count = struct.unpack_from("<I", data, directories_at - 4)[0]
    directories = [struct.unpack_from("<II", data, directories_at + 8 * i) for i in range(count)]
    table = optional + optional_size
    section_list = []
    for index in range(sections):
        at = table + 40 * index
        name = data[at:at + 8].rstrip(b"\0").decode("ascii", "replace")
        virtual_size, virtual_address = struct.unpack_from("<II", data, at + 8)
        flags = struct.unpack_from("<I", data, at + 36)[0]
        section_list.append((name, virtual_address, virtual_size, flags))
    return {"machine": machine, "magic": magic, "entry": entry, "alignment": section_alignment,
            "file_alignment": file_alignment, "characteristics": characteristics,
            "subsystem": subsystem, "dll": dll, "directories": directories,
            "sections": section_list}

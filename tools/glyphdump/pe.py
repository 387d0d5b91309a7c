"""Reads the PE headers of an EFI image and its base relocations."""

import struct

# Where the file header's machine field stands, from the PE signature.
MACHINE_OFFSET = 4
DIRECTORY_BASERELOC = 5


def header_offset(data):
    """Where the PE signature stands; ValueError when data is no PE image."""
    if data[:2] != b"MZ":
        raise ValueError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    return pe


def read_image(data):
    """The header fields the image checks, the benchmarks and the converter's
    tests look at; raw holds each section's address, raw size and file offset."""
    pe = header_offset(data)
    machine, sections, timestamp, _, _, optional_size, characteristics = struct.unpack_from(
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
    section_list, raw = [], []
    for index in range(sections):
        at = table + 40 * index
        name = data[at:at + 8].rstrip(b"\0").decode("ascii", "replace")
        virtual_size, virtual_address, raw_size, raw_at = struct.unpack_from("<IIII", data, at + 8)
        flags = struct.unpack_from("<I", data, at + 36)[0]
        section_list.append((name, virtual_address, virtual_size, flags))
        raw.append((virtual_address, raw_size, raw_at))
    return {"machine": machine, "timestamp": timestamp, "magic": magic, "entry": entry,
            "alignment": section_alignment, "file_alignment": file_alignment,
            "characteristics": characteristics, "subsystem": subsystem, "dll": dll,
            "directories": directories, "sections": section_list, "raw": raw,
            "relocations": base_relocations(data, directories, raw)}


def file_offset(raw, address, size):
    """Where the size bytes at address stand in the file; ValueError when no
    section holds them in its raw data."""
    for virtual_address, raw_size, raw_at in raw:
        if virtual_address <= address and address + size <= virtual_address + raw_size:
            return raw_at + address - virtual_address
    raise ValueError(f"no section holds {size} bytes at {address:#x}")


def base_relocations(data, directories, raw):
    """Each base relocation as (type, address): one block a 4 KiB page, each
    entry a 4-bit type over a 12-bit offset in the page."""
    if len(directories) <= DIRECTORY_BASERELOC or directories[DIRECTORY_BASERELOC][1] == 0:
        return []
    address, size = directories[DIRECTORY_BASERELOC]
    start = file_offset(raw, address, size)
    found, done = [], 0
    while done < size:
        page, block_size = struct.unpack_from("<II", data, start + done)
        if block_size < 8 or block_size % 2 or done + block_size > size:
            raise ValueError(f"base relocation block at {address + done:#x} has size {block_size}")
        entries = struct.unpack_from(f"<{(block_size - 8) // 2}H", data, start + done + 8)
        found += [(entry >> 12, page + (entry & 0xFFF)) for entry in entries]
        done += block_size
    return found

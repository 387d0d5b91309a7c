#!/usr/bin/env python3
"""Checks an EFI image the way modern firmware expects it built, from its own
headers: PE32 for IA32 or PE32+ for X64, the machine, subsystem EFI
application, base relocations, NX compatibility, 4 KiB section alignment, no
section both writable and executable, no imports, and no C++ initialiser
table (there is no runtime to run one)."""

import argparse
import struct
import sys

EXPECTED = {"ia32": (0x014C, 0x10B), "x64": (0x8664, 0x20B)}
SUBSYSTEM_EFI_APPLICATION = 10
DLL_NX_COMPAT = 0x0100
SCN_MEM_EXECUTE = 0x20000000
SCN_MEM_WRITE = 0x80000000
DIRECTORY_IMPORT, DIRECTORY_BASERELOC = 1, 5


def read_image(data):
    if data[:2] != b"MZ":
        raise ValueError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    entry = struct.unpack_from("<I", data, optional + 16)[0]
    section_alignment = struct.unpack_from("<I", data, optional + 32)[0]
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
            "subsystem": subsystem, "dll": dll, "directories": directories,
            "sections": section_list}


def problems(image, arch):
    machine, magic = EXPECTED[arch]
    found = []
    if image["machine"] != machine:
        found.append(f"machine {image['machine']:#x}, expected {machine:#x}")
    if image["magic"] != magic:
        found.append(f"optional header magic {image['magic']:#x}, expected {magic:#x}")
    if image["subsystem"] != SUBSYSTEM_EFI_APPLICATION:
        found.append(f"subsystem {image['subsystem']}, expected EFI application (10)")
    if not image["dll"] & DLL_NX_COMPAT:
        found.append("not marked NX-compatible")
    if image["alignment"] != 4096:
        found.append(f"section alignment {image['alignment']:#x}, expected 0x1000")
    directories = image["directories"]
    if len(directories) <= DIRECTORY_BASERELOC or directories[DIRECTORY_BASERELOC][1] == 0:
        found.append("no base relocations")
    if len(directories) > DIRECTORY_IMPORT and directories[DIRECTORY_IMPORT][1] != 0:
        found.append("the image imports from other images")
    for name, address, size, flags in image["sections"]:
        if flags & SCN_MEM_EXECUTE and flags & SCN_MEM_WRITE:
            found.append(f"section {name} is both writable and executable")
        if name.startswith(".CRT") or name == ".tls":
            found.append(f"section {name}: the image would need a C runtime to start")
    text = [s for s in image["sections"] if s[3] & SCN_MEM_EXECUTE]
    if not any(address <= image["entry"] < address + size for _, address, size, _ in text):
        found.append(f"entry point {image['entry']:#x} is not in executable code")
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", required=True, choices=sorted(EXPECTED))
    parser.add_argument("image")
    options = parser.parse_args()
    with open(options.image, "rb") as f:
        data = f.read()
    try:
        found = problems(read_image(data), options.arch)
    except (ValueError, struct.error) as error:
        found = [f"unreadable headers: {error}"]
    for problem in found:
        print(f"{options.image}: {problem}")
    if not found:
        print(f"{options.image}: {options.arch} EFI application, {len(data)} bytes, as expected")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

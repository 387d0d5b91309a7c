#!/usr/bin/python3
"""Sets the machine field of a PE image's file header: pe-machine.py IMAGE 0x1C2.
The 32-bit ARM images need it: lld-link writes 0x1C4, UEFI firmware loads 0x1C2."""

import struct
import sys


def main(path, machine):
    with open(path, "r+b") as image:
        data = image.read(0x40)
        if data[:2] != b"MZ":
            sys.exit(f"{path}: no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        image.seek(pe)
        if image.read(4) != b"PE\0\0":
            sys.exit(f"{path}: no PE signature")
        image.write(struct.pack("<H", int(machine, 0)))


if __name__ == "__main__":
    main(*sys.argv[1:])

#!/usr/bin/python3
"""Sets the machine field of a PE image's file header to the one the
architecture's record names: pe-machine.py IMAGE ARCH. The 32-bit ARM images
need it: lld-link writes 0x1C4, UEFI firmware loads 0x1C2."""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from glyphdump.firmware import ARCHS  # noqa: E402
from glyphdump.pe import MACHINE_OFFSET, header_offset  # noqa: E402


def main(path, arch):
    with open(path, "r+b") as image:
        data = image.read()
        try:
            pe = header_offset(data)
        except (ValueError, struct.error) as error:
            sys.exit(f"{path}: {error}")
        image.seek(pe + MACHINE_OFFSET)
        image.write(struct.pack("<H", ARCHS[arch].pe_machine))


if __name__ == "__main__":
    main(*sys.argv[1:])

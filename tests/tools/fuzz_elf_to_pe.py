#!/usr/bin/python3
"""The ELF-to-PE converter on mutated copies of the build's own RISC-V 64 ELFs:
fuzz_elf_to_pe.py [--rounds N] [--seed S] APPLICATION.elf [DRIVER.elf ...]

Each copy is cut short, has bytes changed, or has one field of its headers or
relocations set to a value that breaks things often (zero, all ones, past the
end of the file, a page further). Whatever the converter is given, it either
writes an image that the image check accepts, or refuses the ELF with a
ConversionError of one line and leaves no image, not even the one an earlier
conversion left there; it never fails any other way. The seed is fixed, so a
failure names the mutation that repeats it."""

import argparse
import os
import random
import struct
import sys
import tempfile
import traceback

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "image"))
from check_image import problems  # noqa: E402
from glyphdump import elf_to_pe  # noqa: E402
from glyphdump.firmware import ARCHS  # noqa: E402
from glyphdump.pe import read_image  # noqa: E402

# The ELF64 headers' fields as (offset, size): the file header's from e_type
# on, a program header's, a section header's, a relocation's.
ELF_FIELDS = [(16, 2), (18, 2), (24, 8), (32, 8), (40, 8), (52, 2), (54, 2), (56, 2), (58, 2),
              (60, 2), (62, 2)]
PROGRAM_FIELDS = [(0, 4), (4, 4), (8, 8), (16, 8), (32, 8), (40, 8), (48, 8)]
SECTION_FIELDS = [(0, 4), (4, 4), (8, 8), (16, 8), (24, 8), (32, 8), (40, 4), (48, 8), (56, 8)]
RELA_FIELDS = [(0, 8), (8, 8), (16, 8)]


def fields(data):
    """Where each field of the ELF's headers and relocations stands, as
    (offset, size): the ELF header's, the program headers', the section
    headers' and the relocations', a list each, so that the few of the ELF
    header are picked as often as the many of the others."""
    phoff, shoff = struct.unpack_from("<QQ", data, 32)
    phnum, _, shnum = struct.unpack_from("<HHH", data, 56)
    program = [(phoff + 56 * i + at, size) for i in range(phnum) for at, size in PROGRAM_FIELDS]
    sections, relocations = [], []
    for i in range(shnum):
        header = shoff + 64 * i
        sections += [(header + at, size) for at, size in SECTION_FIELDS]
        kind, _, _, offset, size = struct.unpack_from("<IQQQQ", data, header + 4)
        if kind == 4:   # SHT_RELA
            relocations += [(offset + 24 * j + at, width)
                            for j in range(size // 24) for at, width in RELA_FIELDS]
    return [group for group in (ELF_FIELDS, program, sections, relocations) if group]


def mutate(data, places, rng):
    """A mutated copy of data and what was done to it."""
    copy = bytearray(data)
    kind = rng.randrange(3)
    if kind == 0:
        length = rng.randrange(len(data))
        return bytes(copy[:length]), f"cut to {length} bytes"
    if kind == 1:
        done = []
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(len(data))
            copy[at] = rng.randrange(256)
            done.append(f"byte {at:#x} = {copy[at]:#x}")
        return bytes(copy), ", ".join(done)
    at, size = rng.choice(rng.choice(places))
    old = int.from_bytes(copy[at:at + size], "little")
    mask = (1 << 8 * size) - 1
    value = rng.choice([0, 1, mask, 1 << (8 * size - 1), old + 1, old - 1, old + 0x1000,
                        old ^ 1 << rng.randrange(8 * size), len(data), len(data) - 1,
                        rng.randrange(len(data)), 1 << 31]) & mask
    copy[at:at + size] = value.to_bytes(size, "little")
    return bytes(copy), f"field at {at:#x} ({size} bytes) = {value:#x}"


def try_one(data, subsystem, folder):
    """What is wrong with the converter's answer to data, or None."""
    elf, image = os.path.join(folder, "mutated.elf"), os.path.join(folder, "mutated.efi")
    with open(elf, "wb") as f:
        f.write(data)
    with open(image, "wb") as f:
        f.write(b"MZ an image of an earlier conversion")
    try:
        elf_to_pe.convert(elf, image, subsystem)
    except elf_to_pe.ConversionError as error:
        left = [p for p in (image, image + ".part") if os.path.exists(p)]
        if left:
            return f"refused ({error}) but left {', '.join(left)}"
        if not str(error) or "\n" in str(error):
            return f"refused with a message that is not one line: {str(error)!r}"
        return None
    except Exception:  # anything else is the fault this looks for
        return "failed other than by a ConversionError:\n" + traceback.format_exc()
    with open(image, "rb") as f:
        made = f.read()
    kind = "application" if subsystem == "efi_application" else "driver"
    try:
        found = problems(read_image(made), ARCHS["riscv64"], kind)
    except (ValueError, struct.error) as error:
        found = [f"unreadable headers: {error}"]
    if found:
        return "made an image the image check refuses: " + "; ".join(found)
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=600, help="mutated copies of each ELF")
    parser.add_argument("--seed", type=int, default=24)
    parser.add_argument("application")
    parser.add_argument("drivers", nargs="*")
    options = parser.parse_args()
    rng = random.Random(options.seed)
    failures, refused, made = 0, 0, 0
    with tempfile.TemporaryDirectory() as folder:
        for path, subsystem in [(options.application, "efi_application")] + \
                [(d, "efi_boot_service_driver") for d in options.drivers]:
            with open(path, "rb") as f:
                data = f.read()
            fault = try_one(data, subsystem, folder)
            if fault:
                print(f"{path}, unchanged: {fault}")
                return 1
            places = fields(data)
            for round_ in range(options.rounds):
                mutated, what = mutate(data, places, rng)
                fault = try_one(mutated, subsystem, folder)
                if fault:
                    failures += 1
                    print(f"{path}, round {round_} (seed {options.seed}), {what}: {fault}")
                elif os.path.exists(os.path.join(folder, "mutated.efi")):
                    made += 1
                else:
                    refused += 1
    print(f"{refused} mutated ELFs refused, {made} converted to images the check accepts, "
          f"{failures} faults")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

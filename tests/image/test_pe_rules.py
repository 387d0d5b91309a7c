#!/usr/bin/python3
"""The image check on images that break one PE/COFF rule each: a PE32 image
linked by lld-link and a PE32+ image made by the ELF-to-PE converter, both
as the build makes them, each passing the check as made and, with one field
changed, failing it with a line that names the field."""

import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
from check_image import problems  # noqa: E402
from glyphdump import pe  # noqa: E402
from glyphdump.firmware import ARCHS  # noqa: E402
from test_elf_to_pe import build, convert  # noqa: E402

# Code, a constant, three pointers to it in data (an odd number in their
# page, so that the last relocation block ends in padding) and a buffer.
PROGRAM = """
static const char kName[] = "name";
const char *gTable[3] = {kName, kName, kName};
char gBuffer[300];
int Entry(int Index) { gBuffer[Index] = gTable[Index][0]; return 0; }
"""
# The flags of cmake/firmware.cmake that shape an IA32 image's layout.
IA32_COMPILE = ["clang", "-x", "c", "--target=i686-unknown-windows", "-ffreestanding",
                "-fno-stack-protector", "-Os", "-c"]
IA32_LINK = ["lld-link", "/machine:x86", "/safeseh:no", "/subsystem:efi_application",
             "/entry:Entry", "/nodefaultlib", "/dynamicbase", "/nxcompat", "/filealign:32",
             "/debug:none", "/Brepro"]
# Where the optional header's fields and a section table entry's stand.
OPTIONAL = {"SizeOfCode": 4, "SizeOfInitializedData": 8, "SizeOfUninitializedData": 12,
            "AddressOfEntryPoint": 16, "BaseOfCode": 20, "SectionAlignment": 32,
            "SizeOfImage": 56, "SizeOfHeaders": 60}
SECTION = {"VirtualSize": 8, "VirtualAddress": 12, "SizeOfRawData": 16,
           "PointerToRawData": 20, "Characteristics": 36}


class Fields:
    """The image file's fields, to be changed one at a time."""

    def __init__(self, data):
        self.data = bytearray(data)
        self.image = pe.read_image(data)
        self.optional = pe.header_offset(data) + 24

    def section(self, name):
        return next(i for i, s in enumerate(self.image.sections) if s.name == name)

    def code(self):
        return next(i for i, s in enumerate(self.image.sections) if s.flags & pe.SCN_CODE)

    def data_section(self):
        return next(i for i, s in enumerate(self.image.sections)
                    if s.flags & pe.SCN_DATA and s.name != ".reloc")

    def change(self, at, change):
        struct.pack_into("<I", self.data, at, change(struct.unpack_from("<I", self.data, at)[0]))

    def set_optional(self, name, change):
        self.change(self.optional + OPTIONAL[name], change)

    def set_section(self, index, name, change):
        self.change(self.optional + self.image.optional_size + pe.SECTION_ENTRY_SIZE * index +
                    SECTION[name], change)

    def set_directory(self, index, change, size=False):
        """Changes a data directory's address, or its size."""
        fixed = pe.OPTIONAL_FIXED_SIZE[self.image.magic]
        self.change(self.optional + fixed + 8 * index + (4 if size else 0), change)

    def cut(self, count):
        """The file count bytes short."""
        del self.data[len(self.data) - count:]

    def unpad_last_block(self):
        """The last relocation block without its ABSOLUTE padding entry."""
        block = self.image.blocks[-1]
        assert block.entries[-1][0] == pe.RELOCATION_ABSOLUTE, "the last block has no padding"
        reloc = self.image.sections[self.section(".reloc")]
        self.change(reloc.raw_at + block.address - reloc.address + 4, lambda size: size - 2)
        self.set_directory(pe.DIRECTORY_BASERELOC, lambda size: size - 2, size=True)
        self.set_section(self.section(".reloc"), "VirtualSize", lambda size: size - 2)


# (what is broken, how, the check's line naming it)
CASES = (
    ("SizeOfRawData off FileAlignment",
     lambda f: f.set_section(f.code(), "SizeOfRawData", lambda v: v - 2),
     r"section \.text: SizeOfRawData 0x\w+ is not a multiple of FileAlignment 0x20"),
    ("PointerToRawData off FileAlignment",
     lambda f: f.set_section(f.code(), "PointerToRawData", lambda v: v + 2),
     r"section \.text: PointerToRawData 0x\w+ is not a multiple of FileAlignment"),
    ("raw data past the end of the file",
     lambda f: f.set_section(f.section(".reloc"), "SizeOfRawData", lambda v: v + 0x1000),
     r"section \.reloc: its raw data .* runs past the end of the file"),
    ("the file a byte short of its last section's raw data", lambda f: f.cut(1),
     r"section \.\w+: its raw data .* runs past the end of the file"),
    ("raw data in the headers",
     lambda f: f.set_section(f.code(), "PointerToRawData", lambda v: 0),
     r"section \.text: its raw data at 0x0 lies in the headers"),
    ("two sections' raw data in one place",
     lambda f: f.set_section(f.data_section(), "PointerToRawData",
                             lambda v: f.image.sections[f.code()].raw_at),
     r"sections \.text and \.\w+ share raw data in the file"),
    ("SizeOfHeaders off FileAlignment", lambda f: f.set_optional("SizeOfHeaders", lambda v: v + 1),
     r"SizeOfHeaders 0x\w+ is not a multiple of FileAlignment"),
    ("SectionAlignment no power of two",
     lambda f: f.set_optional("SectionAlignment", lambda v: 0x1800),
     r"SectionAlignment 0x1800 is not a power of two"),
    ("SizeOfImage off SectionAlignment",
     lambda f: f.set_optional("SizeOfImage", lambda v: v + 0x10),
     r"SizeOfImage 0x\w+ is not a multiple of SectionAlignment 0x1000"),
    ("SizeOfImage a page short", lambda f: f.set_optional("SizeOfImage", lambda v: v - 0x1000),
     r"SizeOfImage 0x\w+, expected 0x\w+: the end of the last section"),
    ("a section after a gap",
     lambda f: (f.set_section(f.section(".reloc"), "VirtualAddress", lambda v: v + 0x1000),
                f.set_directory(pe.DIRECTORY_BASERELOC, lambda v: v + 0x1000),
                f.set_optional("SizeOfImage", lambda v: v + 0x1000)),
     r"section \.reloc at 0x\w+, expected 0x\w+: sections follow the headers and each other"),
    ("SizeOfCode", lambda f: f.set_optional("SizeOfCode", lambda v: v + 0x20),
     r"SizeOfCode 0x\w+, expected 0x\w+ from the sections"),
    ("SizeOfInitializedData", lambda f: f.set_optional("SizeOfInitializedData", lambda v: v - 0x20),
     r"SizeOfInitializedData 0x\w+, expected 0x\w+ from the sections"),
    ("SizeOfUninitializedData",
     lambda f: f.set_optional("SizeOfUninitializedData", lambda v: v + 0x20),
     r"SizeOfUninitializedData 0x\w+, expected 0x\w+ from the sections"),
    ("BaseOfCode", lambda f: f.set_optional("BaseOfCode", lambda v: v + 0x1000),
     r"BaseOfCode 0x\w+, expected 0x\w+: the first code section"),
    ("relocation block not padded to 4 bytes", Fields.unpad_last_block,
     r"base relocation block at 0x\w+ has size \d+, not padded to a multiple of 4 bytes"),
    (".reloc writable",
     lambda f: f.set_section(f.section(".reloc"), "Characteristics", lambda v: v | pe.SCN_WRITE),
     r"section \.reloc has flags 0x\w+: base relocations are initialized data, read-only"),
    (".reloc not discardable",
     lambda f: f.set_section(f.section(".reloc"), "Characteristics",
                             lambda v: v & ~pe.SCN_DISCARDABLE),
     r"section \.reloc has flags 0x\w+: .* discardable"),
    ("relocation outside the image",
     lambda f: f.change(f.image.sections[f.section(".reloc")].raw_at,
                        lambda page: f.image.image_size),
     r"base relocation at 0x\w+: its \d-byte word lies in no section"),
    ("entry point in data",
     lambda f: f.set_optional("AddressOfEntryPoint",
                              lambda v: f.image.sections[f.data_section()].address),
     r"entry point 0x\w+ lies in section \.\w+, which is not executable"),
    ("entry point in no section",
     lambda f: f.set_optional("AddressOfEntryPoint", lambda v: f.image.image_size + 0x10),
     r"entry point 0x\w+ lies in no section"),
)


class Rules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        folder = cls.folder.name
        source, obj = os.path.join(folder, "ia32.c"), os.path.join(folder, "ia32.obj")
        with open(source, "w", encoding="ascii") as f:
            f.write(PROGRAM)
        subprocess.run(IA32_COMPILE + [source, "-o", obj], check=True)
        subprocess.run(IA32_LINK + [obj, f"/out:{folder}/ia32.efi"], check=True)
        result = convert(build(folder, PROGRAM), os.path.join(folder, "riscv64.efi"))
        assert result.returncode == 0, result.stderr
        cls.images = {}
        for arch in ("ia32", "riscv64"):
            with open(os.path.join(folder, f"{arch}.efi"), "rb") as f:
                cls.images[arch] = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_each_broken_rule_is_named(self):
        for arch, data in self.images.items():
            self.assertEqual(problems(pe.read_image(data), ARCHS[arch]), [], arch)
            for name, breaks, message in CASES:
                with self.subTest(f"{arch}: {name}"):
                    fields = Fields(data)
                    breaks(fields)
                    found = problems(pe.read_image(bytes(fields.data)), ARCHS[arch])
                    self.assertTrue(any(re.search(message, line) for line in found),
                                    f"no line matches {message!r}: {found}")


if __name__ == "__main__":
    unittest.main()

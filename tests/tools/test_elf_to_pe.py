#!/usr/bin/python3
"""The ELF-to-PE converter on small RISC-V 64 programs that these tests build
with clang and ld.lld as the images are built: what it refuses, and what it
makes, read back and loaded at an address of its own."""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from elftools.elf.elffile import ELFFile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "image"))
from check_image import problems  # noqa: E402
from glyphdump.firmware import ARCHS  # noqa: E402
from glyphdump.pe import RELOCATION_DIR64, read_image  # noqa: E402

CONVERTER = os.path.join(ROOT, "tools", "glyphdump", "elf_to_pe.py")
# The flags of cmake/firmware.cmake that shape what the converter is given.
COMPILE = ["clang", "-x", "c", "--target=riscv64-unknown-elf", "-march=rv64imac", "-mabi=lp64",
           "-mcmodel=medany", "-fpie", "-fdirect-access-external-data", "-mno-relax", "-Os",
           "-ffreestanding", "-fdata-sections", "-c"]
LINK = ["ld.lld", "--no-dynamic-linker", "-T", os.path.join(ROOT, "cmake", "uefi-riscv64.ld"),
        "-e", "Entry", "-nostdlib", "-z", "norelro", "-z", "text", "--build-id=none"]

# Code, constants, a constant pointer table (.data.rel.ro), data and .bss; the
# pointer table in .data runs past its first page.
PROGRAM = r"""
static const char kName[] = "riscv";
static long Twice(long Value) { return 2 * Value; }
long (*const kCalls[])(long) = {Twice, Twice};
const char *gTable[600] = {[0 ... 599] = kName};
char gBuffer[300];
long Entry(long Index) {
  gBuffer[Index] = gTable[Index][0];
  return kCalls[Index & 1](Index);
}
"""
BASE = 0x80200000  # where the loader in these tests puts the image
SCN_CODE_RX, SCN_DATA_R, SCN_DATA_RW, SCN_BSS_RW = 0x60000020, 0x40000040, 0xC0000040, 0xC0000080


def build(folder, source, pie=True, link_flags=()):
    """The ELF the converter is given: folder/program.elf."""
    with open(os.path.join(folder, "program.c"), "w", encoding="ascii") as f:
        f.write(source)
    obj, elf = os.path.join(folder, "program.o"), os.path.join(folder, "program.elf")
    subprocess.run(COMPILE + [os.path.join(folder, "program.c"), "-o", obj], check=True)
    subprocess.run(LINK + (["-pie"] if pie else []) + list(link_flags) + [obj, "-o", elf],
                   check=True)
    return elf


def convert(elf, image, subsystem="efi_application"):
    return subprocess.run(["/usr/bin/python3", CONVERTER, "--subsystem", subsystem, elf, image],
                          capture_output=True, text=True)


def load(data, image, base):
    """The image as a loader lays it out at base: sections copied, the rest
    zero, each DIR64 base relocation moved by base."""
    memory = bytearray(max(s.address + s.size for s in image.sections))
    for s in image.sections:
        memory[s.address:s.address + s.raw_size] = data[s.raw_at:s.raw_at + s.raw_size]
    for kind, address in image.relocations:
        if kind == RELOCATION_DIR64:
            struct.pack_into("<Q", memory, address,
                             struct.unpack_from("<Q", memory, address)[0] + base)
    return memory


class Refusals(unittest.TestCase):
    """What the converter cannot turn into an image: it names it and leaves no
    image behind, not even one from an earlier conversion."""

    CASES = (
        # A C constructor (that the compiler cannot fold away): a table that only
        # a C runtime would run.
        ("unknown section", "volatile int gReady;\n"
         "__attribute__((constructor)) static void Early(void) { gReady = 1; }\n"
         "long Entry(void) { return gReady; }", True, (),
         r"section \.init_array: not one an EFI image is made of"),
        # An address of a symbol the image does not define: no base relocation can give it.
        ("unknown relocation", "extern int Elsewhere; int *gAt = &Elsewhere;\n"
         "long Entry(void) { return (long)gAt; }", True, ("--unresolved-symbols=ignore-all",),
         r"relocation type 2 \(R_RISCV_64\) at 0x[0-9a-f]+"),
        # Linked at fixed addresses: there would be nothing to relocate it by.
        ("not position-independent", "long Entry(void) { return 0; }", False, (),
         r"ET_EXEC, not position-independent"),
    )

    def test_refusals(self):
        for name, source, pie, link_flags, message in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                image = os.path.join(folder, "program.efi")
                with open(image, "wb") as f:
                    f.write(b"MZ from an earlier build")
                result = convert(build(folder, source, pie, link_flags), image)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertRegex(result.stderr, message)
                self.assertFalse(os.path.exists(image), "an image was left behind")


class MadeImage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.elf_path = build(cls.folder, PROGRAM)
        with open(cls.elf_path, "rb") as f:
            elf = ELFFile(f)
            cls.entry = elf["e_entry"]
            cls.elf_sections = {s.name: (s["sh_addr"], s["sh_size"], s.data())
                                for s in elf.iter_sections() if s.name in (
                                    ".text", ".rodata", ".data", ".bss")}
            cls.elf_relocations = {r["r_offset"]: r["r_addend"] for r in
                                   elf.get_section_by_name(".rela.dyn").iter_relocations()}
        cls.path = os.path.join(cls.folder, "program.efi")
        result = convert(cls.elf_path, cls.path)
        assert result.returncode == 0, result.stderr
        with open(cls.path, "rb") as f:
            cls.data = f.read()
        cls.image = read_image(cls.data)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def test_headers_pass_the_image_checks(self):
        self.assertEqual(problems(self.image, ARCHS["riscv64"]), [])
        self.assertEqual(self.image.entry, self.entry)
        self.assertEqual(self.image.timestamp, 0)

    def test_a_section_for_each_output_section(self):
        expected = {".text": SCN_CODE_RX, ".rodata": SCN_DATA_R, ".data": SCN_DATA_RW,
                    ".bss": SCN_BSS_RW}
        made = {s.name: (s.address, s.size, s.flags) for s in self.image.sections}
        for name, flags in expected.items():
            address, size, _ = self.elf_sections[name]
            self.assertEqual(made[name], (address, size, flags), name)
        raw = {s.address: s.raw_size for s in self.image.sections}
        self.assertEqual(raw[self.elf_sections[".bss"][0]], 0, ".bss has raw data")

    def test_loaded_elsewhere_it_holds_the_elf_contents_relocated(self):
        memory = load(self.data, self.image, BASE)
        self.assertEqual(len(self.elf_relocations), 600 + 2)
        for name in (".text", ".rodata", ".data"):
            address, size, contents = self.elf_sections[name]
            expected = bytearray(contents)
            for at, addend in self.elf_relocations.items():
                if address <= at < address + size:
                    struct.pack_into("<Q", expected, at - address, addend + BASE)
            self.assertEqual(memory[address:address + size], expected, name)
        bss_address, bss_size, _ = self.elf_sections[".bss"]
        self.assertEqual(memory[bss_address:bss_address + bss_size], bytes(bss_size))

    def test_relocations_past_a_page_boundary_go_to_their_own_page(self):
        pages = {at & ~0xFFF for at in self.elf_relocations}
        self.assertGreaterEqual(len(pages), 2, "the fixture's table stays on one page")
        made = sorted(address for kind, address in self.image.relocations
                      if kind == RELOCATION_DIR64)
        self.assertEqual(made, sorted(self.elf_relocations))
        # llvm-readobj reads the blocks the same way.
        listing = subprocess.run(["llvm-readobj", "--coff-basereloc", self.path],
                                 capture_output=True, text=True, check=True).stdout
        entries = re.findall(r"Type: (\w+)\s+Address: 0x([0-9A-F]+)", listing)
        self.assertEqual(sorted(int(a, 16) for kind, a in entries if kind == "DIR64"), made)

    def test_subsystems(self):
        for subsystem, value in (("efi_application", 10), ("efi_boot_service_driver", 11),
                                 ("efi_runtime_driver", 12)):
            with self.subTest(subsystem):
                path = os.path.join(self.folder, f"{subsystem}.efi")
                self.assertEqual(convert(self.elf_path, path, subsystem).returncode, 0)
                with open(path, "rb") as f:
                    self.assertEqual(read_image(f.read()).subsystem, value)


if __name__ == "__main__":
    unittest.main()

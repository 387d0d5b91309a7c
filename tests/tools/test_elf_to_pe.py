#!/usr/bin/python3
"""The ELF-to-PE converter on small RISC-V 64 programs that these tests build
with clang and ld.lld as the images are built: what it refuses, and what it
makes, read back and loaded at an address of its own."""

import contextlib
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from elftools.elf.constants import SH_FLAGS
from elftools.elf.elffile import ELFFile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "image"))
from check_image import problems  # noqa: E402
from glyphdump import elf_to_pe  # noqa: E402
from glyphdump.firmware import ARCHS  # noqa: E402
from glyphdump.pe import RELOCATION_ABSOLUTE, RELOCATION_DIR64, read_image  # noqa: E402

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
# A program with constants and .bss that the tests enter elsewhere.
ENTRY_ELSEWHERE = ("const char kName[] = \"riscv\"; char gBuffer[16];\n"
                   "long Entry(void) { return gBuffer[0] + kName[0]; }")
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
    """The converter's command line as the build runs it."""
    return subprocess.run(["/usr/bin/python3", CONVERTER, "--subsystem", subsystem, elf, image],
                          capture_output=True, text=True)


def convert_here(elf, image):
    """The same command line run in this process: the tables of bad inputs
    are dozens of conversions, each a Python start of its own otherwise."""
    stderr = io.StringIO()
    with mock.patch.object(sys, "argv", [CONVERTER, elf, image]), \
            contextlib.redirect_stderr(stderr):
        status = elf_to_pe.main()
    return subprocess.CompletedProcess([CONVERTER, elf, image], status, "", stderr.getvalue())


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
        # Entered outside the code: in constants, in .bss, past the end of .text
        # on its page, in the headers.
        *((f"entry in {where}", ENTRY_ELSEWHERE, True, ("-e", entry),
           r"entry point 0x[0-9a-f]+ is not on an instruction in \.text")
          for where, entry in (("constants", "kName"), (".bss", "gBuffer"),
                               ("the page after .text", "0x1800"), ("the headers", "0x40"))),
    )

    def test_refusals(self):
        for name, source, pie, link_flags, message in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                elf = build(folder, source, pie, link_flags)
                assert_refused(self, lambda image: convert_here(elf, image), folder, 1, message)


def assert_refused(test, run, folder, status, message, image="program.efi"):
    """run(path) of the image, with one of an earlier conversion in place
    where its folder exists: it ends with status and one line matching
    message, and leaves no image, whole or in part."""
    path = os.path.join(folder, image)
    if os.path.isdir(os.path.dirname(path)):
        with open(path, "wb") as f:
            f.write(b"MZ from an earlier build")
    result = run(path)
    test.assertEqual(result.returncode, status, result.stderr or "converted, nothing said")
    test.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
    test.assertRegex(result.stderr, message)
    test.assertEqual([p for p in (path, path + ".part") if os.path.exists(p)], [],
                     "an image was left behind")


def elf_layout(path):
    """The ELF's .bss size and the addresses of its relocations."""
    with open(path, "rb") as f:
        elf = ELFFile(f)
        bss = elf.get_section_by_name(".bss")
        rela = elf.get_section_by_name(".rela.dyn")
        return (bss["sh_size"] if bss else 0,
                [r["r_offset"] for r in rela.iter_relocations()] if rela else [])


def pointers(count):
    return (f"static const char kName[] = \"riscv\";\n"
            f"const char *gTable[{count}] = {{[0 ... {count - 1}] = kName}};\n"
            f"long Entry(long Index) {{ return gTable[Index][0]; }}")


class Layouts(unittest.TestCase):
    """Images whose PE fields follow from the ELF's layout: an odd or even
    number of relocations in a page (a block padded to 4 bytes or not), a
    .bss after code alone or after data (SizeOfUninitializedData, and
    SizeOfImage, which must reach its end)."""

    # (what, the program, its relocations, its .bss size)
    CASES = (("one relocation in a page", pointers(1), 1, 0),
             ("two relocations in a page", pointers(2), 2, 0),
             ("three relocations in a page", pointers(3), 3, 0),
             (".bss after code alone", "char gBuffer[300];\n"
              "long Entry(long Index) { return gBuffer[Index]; }", 0, 300),
             ("relocations on three pages, data and .bss", PROGRAM, 602, 300))

    def test_layouts(self):
        for name, source, relocation_count, bss in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                elf, path = build(folder, source), os.path.join(folder, "program.efi")
                result = convert(elf, path)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(path, "rb") as f:
                    image = read_image(f.read())
                self.assertEqual(problems(image, ARCHS["riscv64"]), [])
                bss_size, relocations = elf_layout(elf)
                self.assertEqual((len(relocations), bss_size), (relocation_count, bss),
                                 "the program no longer has the layout it is here for")
                self.assertEqual(image.uninitialized_size, bss_size)
                end = max(s.address + s.size for s in image.sections)
                self.assertEqual(image.image_size, (end + 0xFFF) & ~0xFFF)
                pages = {}
                for at in relocations:
                    pages[at & ~0xFFF] = pages.get(at & ~0xFFF, 0) + 1
                self.assertEqual([(b.page, b.size) for b in image.blocks],
                                 [(page, 8 + 2 * (n + n % 2)) for page, n in sorted(pages.items())])
                for block in image.blocks:
                    padding = [kind for kind, _ in block.entries if kind == RELOCATION_ABSOLUTE]
                    self.assertEqual(len(padding), pages[block.page] % 2, hex(block.page))


class ElfFields:
    """The fixture ELF's bytes, with where its header fields stand, to be
    changed one at a time."""
    # Where each field stands in the ELF header, a section header, a program
    # header and a relocation, and its struct format.
    ELF = {"class": (4, "B"), "e_machine": (18, "H"), "e_entry": (24, "Q"), "e_shoff": (40, "Q"),
           "e_phentsize": (54, "H"), "e_shstrndx": (62, "H")}
    SECTION = {"sh_name": (0, "I"), "sh_type": (4, "I"), "sh_flags": (8, "Q"),
               "sh_addr": (16, "Q"), "sh_offset": (24, "Q"), "sh_size": (32, "Q"),
               "sh_addralign": (48, "Q"), "sh_entsize": (56, "Q")}
    SEGMENT = {"p_offset": (8, "Q"), "p_filesz": (32, "Q")}
    RELA = {"r_offset": (0, "Q")}

    def __init__(self, path):
        with open(path, "rb") as f:
            self.original = f.read()
        elf = ELFFile(io.BytesIO(self.original))
        self.header = elf.header
        self.sections = {s.name: (elf["e_shoff"] + 64 * i, s.header)
                         for i, s in enumerate(elf.iter_sections())}
        self.loads = [elf["e_phoff"] + 56 * i for i, p in enumerate(elf.iter_segments())
                      if p["p_type"] == "PT_LOAD"]
        self.rela = self.sections[".rela.dyn"][1]["sh_offset"]

    def __getitem__(self, name):
        return self.sections[name][1]

    def set(self, changes):
        """The ELF's bytes with changes, each (table, where, field, value)."""
        data = bytearray(self.original)
        for fields, at, field, value in changes:
            offset, kind = fields[field]
            struct.pack_into("<" + kind, data, at + offset, value)
        return bytes(data)

    def elf(self, field, value):
        return self.set([(self.ELF, 0, field, value)])

    def section(self, name, field, value):
        return self.set([(self.SECTION, self.sections[name][0], field, value)])


# (what is wrong, the ELF's bytes made from ElfFields, the line naming it):
# what a loader needs of the sections it loads, and the ELF's own structure.
BAD_INPUTS = (
    ("an empty file", lambda f: b"", r"not an ELF file \(0 bytes, no ELF header\)"),
    ("a text file", lambda f: b"#!/bin/sh\necho not an image\n", r"not an ELF file"),
    ("cut in the ELF header", lambda f: f.original[:40], r"not an ELF file \(40 bytes"),
    ("cut in the section headers", lambda f: f.original[:-8],
     r"the section header table \(\d+ at 0x\w+\) does not lie between the ELF header and "
     r"the end of the file"),
    ("cut in its code", lambda f: f.original[:f[".text"]["sh_offset"] + 8],
     r"the section header table .* does not lie"),
    ("32-bit", lambda f: f.elf("class", 1), r"not a little-endian 64-bit ELF file"),
    ("x86-64", lambda f: f.elf("e_machine", 62), r"machine EM_X86_64, not RISC-V"),
    ("program headers of another size", lambda f: f.elf("e_phentsize", 32),
     r"program headers of 32 bytes, not 56"),
    ("section names in no section", lambda f: f.elf("e_shstrndx", 200),
     r"section name table 200 is not one of the \d+ sections"),
    ("a section name past its table", lambda f: f.section(".text", "sh_name", 0x10000),
     r"section 1: its name lies outside the name table"),
    ("a segment past the end of the file",
     lambda f: f.set([(f.SEGMENT, f.loads[0], "p_filesz", 0x100000)]),
     r"segment \d+ \(0x100000 bytes of 0x\w+ .*\) does not lie inside the file"),
    ("a section past the end of the file",
     lambda f: f.section(".text", "sh_offset", len(f.original) - 0x10),
     r"section \.text \(0x\w+ bytes at file offset 0x\w+\) runs past the end of the file"),
    ("a section at the ELF header", lambda f: f.section(".text", "sh_offset", 0),
     r"section \.text \(0x\w+ bytes at file offset 0x0\) lies over the ELF header"),
    ("a section where its segment does not put it",
     lambda f: f.section(".rodata", "sh_offset", f[".rodata"]["sh_offset"] + 0x10),
     r"section \.rodata .* is not where a loaded segment puts it"),
    ("a section larger than its segment",
     lambda f: f.section(".data", "sh_size", f[".data"]["sh_size"] + 0x800),
     r"section \.data .* is not where a loaded segment puts it"),
    ("code not marked allocated",
     lambda f: f.section(".text", "sh_flags", f[".text"]["sh_flags"] & ~SH_FLAGS.SHF_ALLOC),
     r"section \.text is loaded but not marked allocated \(SHF_ALLOC\): the image would lose"),
    ("relocations not marked allocated",
     lambda f: f.section(".rela.dyn", "sh_flags", 0),
     r"section \.rela\.dyn is loaded but not marked allocated"),
    ("a 2 GiB .bss", lambda f: f.section(".bss", "sh_size", 2 << 30),
     r"section \.bss \(0x80000000 bytes at 0x\w+\) would make an image larger than 64 MiB"),
    ("a .bss to a byte past 64 MiB",
     lambda f: f.section(".bss", "sh_size", (64 << 20) + 1 - f[".bss"]["sh_addr"]),
     r"section \.bss \(0x\w+ bytes at 0x\w+\) would make an image larger than 64 MiB"),
    # At the limit it is taken, and is then past the end of its segment.
    ("a .bss to 64 MiB", lambda f: f.section(".bss", "sh_size", (64 << 20) - f[".bss"]["sh_addr"]),
     r"section \.bss \(0x\w+ bytes at 0x\w+, file offset 0x\w+\) is not where a loaded "
     r"segment puts it"),
    ("alignment no power of two", lambda f: f.section(".rodata", "sh_addralign", 3),
     r"section \.rodata: alignment 0x3 is no power of two up to a page"),
    ("a 1-byte .text", lambda f: f.section(".text", "sh_size", 1),
     r"section \.text: size 0x1 is not whole 2-byte instruction parcels"),
    ("no .text", lambda f: f.section(".text", "sh_size", 0), r"no \.text"),
    (".text twice", lambda f: f.section(".rodata", "sh_name", f[".text"]["sh_name"]),
     r"section \.text is there twice"),
    ("entry point in constants", lambda f: f.elf("e_entry", f[".rodata"]["sh_addr"]),
     r"entry point 0x\w+ is not on an instruction in \.text"),
    ("entry point between instructions", lambda f: f.elf("e_entry", f[".text"]["sh_addr"] + 1),
     r"entry point 0x\w+ is not on an instruction in \.text"),
    ("relocations of another size", lambda f: f.section(".rela.dyn", "sh_entsize", 16),
     r"section \.rela\.dyn .* holds no whole 24-byte relocations inside the file"),
    ("a relocation off its word",
     lambda f: f.set([(f.RELA, f.rela, "r_offset", f[".data"]["sh_addr"] + 4)]),
     r"relocation at 0x\w+ is not on an aligned 8-byte word"),
    ("a relocation in code",
     lambda f: f.set([(f.RELA, f.rela, "r_offset", f[".text"]["sh_addr"])]),
     r"relocation at 0x\w+ lies in code"),
    ("a relocation in .bss",
     lambda f: f.set([(f.RELA, f.rela, "r_offset", f[".bss"]["sh_addr"])]),
     r"relocation at 0x\w+ lies in no section with contents"),
    ("a relocation twice",
     lambda f: f.set([(f.RELA, f.rela + 24, "r_offset", f[".data"]["sh_addr"])] * 2 +
                     [(f.RELA, f.rela, "r_offset", f[".data"]["sh_addr"])]),
     r"two relocations at 0x\w+: the loader would move it twice"),
)


class BadInputs(unittest.TestCase):
    """The converter's answer to an ELF a loader could not take as it is, and
    to files it cannot read or write: one line, its exit status, no image."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.fields = ElfFields(build(cls.folder.name, PROGRAM))

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_bad_elf_files(self):
        for name, make, message in BAD_INPUTS:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                elf = os.path.join(folder, "bad.elf")
                with open(elf, "wb") as f:
                    f.write(make(self.fields))
                assert_refused(self, lambda image: convert_here(elf, image), folder, 1,
                               r"^[^:]*bad\.elf: " + message)

    def test_files_it_cannot_read_or_write(self):
        good = os.path.join(self.folder.name, "program.elf")
        for name, elf, image, message in (
                ("no ELF there", "missing.elf", "program.efi", r"missing\.elf: No such file"),
                ("the ELF a folder", ".", "program.efi", r"Is a directory"),
                ("the image in a missing folder", good, "missing/program.efi",
                 r"missing/program\.efi\.part: No such file")):
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                assert_refused(self, lambda path: convert(os.path.join(folder, elf), path),
                               folder, 3, message, image)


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

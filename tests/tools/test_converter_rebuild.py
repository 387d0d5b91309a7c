#!/usr/bin/python3
"""The RISC-V 64 images are converted from ELF after the link: every ELF the
build folder given (build/riscv64) links depends on each of the converter's
own files, as the converter imports them, so that a change to the converter
makes every image again instead of leaving ones it made before."""

import os
import subprocess
import sys
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import glyphdump.elf_to_pe  # noqa: E402,F401  (what it imports is what is looked for)

BUILD = sys.argv.pop() if len(sys.argv) > 1 else os.path.join(ROOT, "build", "riscv64")


def converter_files():
    """The files of this tree that the converter runs from."""
    tools = os.path.join(ROOT, "tools") + os.sep
    return sorted({os.path.realpath(m.__file__) for m in list(sys.modules.values())
                   if getattr(m, "__file__", None) and
                   os.path.realpath(m.__file__).startswith(tools)})


def ninja(*arguments):
    return subprocess.run(["ninja", "-C", BUILD, *arguments], capture_output=True, text=True,
                          check=True).stdout


class Rebuild(unittest.TestCase):
    def test_each_elf_depends_on_the_converter(self):
        files = converter_files()
        self.assertIn(os.path.join(ROOT, "tools", "glyphdump", "pe.py"), files)
        targets = [line.rsplit(": ", 1) for line in ninja("-t", "targets", "all").splitlines()]
        elfs = [path for path, rule in targets if path.endswith(".elf") and rule != "phony"]
        self.assertIn("GlyphDump.elf", elfs)
        for elf in elfs:
            inputs = {os.path.realpath(os.path.join(BUILD, line.strip().lstrip("|").strip()))
                      for line in ninja("-t", "query", elf).split("outputs:")[0].splitlines()}
            for path in files:
                with self.subTest(elf=elf, file=path):
                    self.assertTrue(path in inputs, f"{elf} does not depend on "
                                  f"{os.path.relpath(path, ROOT)}: a change there would not "
                                  f"make the image again")


if __name__ == "__main__":
    unittest.main()

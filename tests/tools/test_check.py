#!/usr/bin/python3
"""glyphdump-check against logs captured from our own runs and against each
kind of broken report; the report parser that it shares with the runner and
the firmware tests; --expect and --png."""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))

CHECK = os.path.join(ROOT, "tools", "glyphdump-check")
LOGS = os.path.join(ROOT, "tests", "tools", "logs")
EXPECTED = os.path.join(ROOT, "tests", "firmware", "expected", "report-Z.txt")
with open(EXPECTED, encoding="ascii") as f:
    REAL = f.read()
Z = "8x19, foreground 98/98/98, background 00/00/00"


def check(*arguments):
    return subprocess.run([sys.executable, CHECK, *arguments], capture_output=True, text=True)


def written(text, folder, name="log.txt", encoding="utf-8"):
    path = os.path.join(folder, name)
    with open(path, "w", encoding=encoding, newline="") as f:
        f.write(text)
    return path


class CapturedLogs(unittest.TestCase):
    def test_each_captured_log_is_read_whole(self):
        # log file -> the lines the checker must print for it, after the file name
        cases = {
            "serial-aarch64.log": [f"line 15: {Z}"],
            "serial-x64-error-and-two-reports.log": [
                "line 15: locate error, status Not Found", f"line 16: {Z}", f"line 55: {Z}"],
            "shell-redirect-ia32.txt": [f"line 1: {Z}"],  # UCS-2 with a byte-order mark
        }
        for name, lines in cases.items():
            path = os.path.join(LOGS, name)
            result = check(path)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout.splitlines(), [f"{path}: {line}" for line in lines])

    def test_a_log_with_neither_report_nor_error_line(self):
        with tempfile.TemporaryDirectory() as folder:
            result = check(written("Shell> ls\r\nfs0:\\> \r\n", folder))
        self.assertEqual(result.returncode, 2)
        self.assertIn("no GlyphDump report or error line found", result.stderr)


def broken(old, new, count=1):
    assert old in REAL
    return REAL.replace(old, new, count)


class BrokenReports(unittest.TestCase):
    def test_the_first_fault_is_named_with_its_line(self):
        row5 = "9898000000989800   9898000000989800   9898000000989800\n"
        # what -> (report text, the line at fault, words the message must hold)
        cases = {
            "a short line": (broken(row5, row5[:-3] + "\n"), 6, "dump row 4"),
            "a lowercase digit": (broken("9898989898989800   9898989898989800   9898989898989800",
                                         "9898989898989800   98989898989898a0   9898989898989800"),
                                  5, "uppercase hex"),
            "a cell against its blue byte": (broken("******* \n**   ** \n", "******* \n**   ***\n"),
                                             25, "picture row 4"),
            "a missing row": (broken(row5, "", 1), 20, "dump row 18"),
            "a size line with more after it": (broken("This is [8]x[19]\n", "This is [8]x[19]x\n"),
                                               1, "size line"),
        }
        with tempfile.TemporaryDirectory() as folder:
            for what, (text, line, words) in cases.items():
                result = check(written("noise before\n" + text, folder))
                self.assertEqual(result.returncode, 1, what)
                self.assertIn(f"line {line + 1}: expected", result.stderr, what)
                self.assertIn(words, result.stderr, what)


class ExpectAndPicture(unittest.TestCase):
    def test_expect_passes_the_same_report_and_shows_a_diff_for_another(self):
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(LOGS, "serial-aarch64.log")
            self.assertEqual(check(log, "--expect", EXPECTED).returncode, 0)
            other = written(broken("9800000000989800   ", "9800000000989801   "), folder, "x.txt")
            result = check(log, "--expect", other)
        self.assertEqual(result.returncode, 6)
        self.assertIn("-9800000000989801   9800000000989800", result.stderr)
        self.assertIn("+9800000000989800   9800000000989800", result.stderr)

    def test_png_draws_each_pixel_as_a_block_in_its_colour(self):
        from PIL import Image
        two_by_one = "This is [2]x[1]\r\n00AB   1000   FF01\r\n *\r\n"
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "glyph.png")
            result = check(written(two_by_one, folder), "--png", out, "--scale", "3")
            self.assertEqual(result.returncode, 0, result.stderr)
            with Image.open(out) as picture:
                self.assertEqual(picture.size, (6, 3))
                rgb = picture.convert("RGB")
                self.assertEqual(rgb.getpixel((0, 0)), (0xFF, 0x10, 0x00))  # red, green, blue
                self.assertEqual(rgb.getpixel((2, 2)), (0xFF, 0x10, 0x00))
                self.assertEqual(rgb.getpixel((3, 0)), (0x01, 0x00, 0xAB))
                self.assertEqual(rgb.getpixel((5, 2)), (0x01, 0x00, 0xAB))


if __name__ == "__main__":
    unittest.main(verbosity=2)

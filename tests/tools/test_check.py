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
from glyphdump import quoting, report  # noqa: E402

CHECK = os.path.join(ROOT, "tools", "glyphdump-check")
LOGS = os.path.join(ROOT, "tests", "tools", "logs")
EXPECTED = os.path.join(ROOT, "tests", "firmware", "expected", "report-Z.txt")
with open(EXPECTED, encoding="ascii") as f:
    REAL = f.read()
Z = "8x19, foreground 98/98/98, background 00/00/00"
# Z's blue, green and red are all equal; in these small reports every channel
# of every colour differs, so that a channel or a report taken for another shows.
TWO_BY_ONE = "This is [2]x[1]\n00AB   1000   FF01\n *\n"  # 00/10/FF, then AB/00/01
ONE_BY_TWO = "This is [1]x[2]\n12   34   56\n00   77   88\n*\n \n"  # 12/34/56 over 00/77/88


def serial(*reports):
    """A serial console capture of the shell running GlyphDump once for each report."""
    return "".join("Shell> GlyphDump.efi\r\n" + text.replace("\n", "\r\n") + "\r\n"
                   for text in reports) + "Shell> "


def check(*arguments):
    return subprocess.run([sys.executable, CHECK, *arguments], capture_output=True, text=True)


def written(text, folder, name="log.txt", encoding="utf-8"):
    path = os.path.join(folder, name)
    with open(path, "w", encoding=encoding, newline="") as f:
        f.write(text)
    return path


class CapturedLogs(unittest.TestCase):
    def test_each_captured_log_is_read_whole(self):
        with tempfile.TemporaryDirectory() as folder:
            # log file -> the lines the checker must print for it, after the file name
            cases = {
                os.path.join(LOGS, "serial-aarch64.log"): [f"line 15: {Z}"],
                os.path.join(LOGS, "serial-x64-error-and-two-reports.log"): [
                    "line 15: locate error, status Not Found", f"line 16: {Z}", f"line 55: {Z}"],
                # UCS-2 with a byte-order mark
                os.path.join(LOGS, "shell-redirect-ia32.txt"): [f"line 1: {Z}"],
                # colours as blue/green/red, each of its own
                written(serial(TWO_BY_ONE, ONE_BY_TWO), folder): [
                    "line 2: 2x1, foreground AB/00/01, background 00/10/FF",
                    "line 7: 1x2, foreground 12/34/56, background 00/77/88"],
                # line noise that begins as a byte-order mark does, before text that is no
                # UCS-2 (of an odd length, and of an even one that UTF-16 would take)
                written("\xff\xfe" + serial(TWO_BY_ONE), folder, "even.txt", "latin-1"): [
                    "line 2: 2x1, foreground AB/00/01, background 00/10/FF"],
                written("\xff\xfe" + serial(TWO_BY_ONE) + " ", folder, "odd.txt", "latin-1"): [
                    "line 2: 2x1, foreground AB/00/01, background 00/10/FF"],
            }
            for path, lines in cases.items():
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


# A lab's logs of one run each, as captured, with the form the checker names
# and the log's line of the report's size line.
LAB_LOGS = {
    "lava-run-x64-edk2.log": ("a LAVA job log as lava-run writes it", 118),
    "lava-server-raw-x64-edk2-wrong-row.log": (
        "a LAVA job log as a server serves it (lavacli jobs logs --raw)", 118),
    "lava-server-x64-edk2-wrong-row.log": (
        "a LAVA job log as a server serves it (lavacli jobs logs)", 118),
    "labgrid-console-x64-edk2.log": ("a labgrid console log", 7),
}
# lavacli's colours on a terminal: the timestamp's, each level's, the end's.
LAVACLI_COLOURS = {"dt": "\033[0;90m", "target": "\033[32m", "info": "\033[1;37m",
                   "debug": "\033[0;37m", "results": "\033[1;34m", "warning": "\033[1;33m",
                   "error": "\033[1;31m", "exception": "\033[1;31m", "input": "\033[0;35m",
                   "feedback": "\033[0;33m", "end": "\033[0m"}
ROW_5 = REAL.splitlines()[5]
WRONG_ROW_5 = "99" + ROW_5[2:]  # its picture row the same


def one_row_changed(text, row, start=0):
    """text with the first of Z's dump row 5 after start (the size line) as
    row; and the line (from 1) where it stands."""
    at = text.index(ROW_5, start)
    return text[:at] + row + text[at + len(ROW_5):], text.count("\n", 0, at) + 1


def coloured(raw, formatted):
    """lavacli's formatted log as a terminal shows it, in its colours: each
    line's level read from the raw log of the same job, line for line."""
    import yaml

    levels = [yaml.safe_load(line[2:])["lvl"] for line in raw.splitlines()]
    lines = formatted.splitlines()
    assert len(levels) == len(lines)
    return "".join(f"{LAVACLI_COLOURS['dt']}{line[:19]}{LAVACLI_COLOURS['end']} "
                   f"{LAVACLI_COLOURS[level]}{line[20:]}{LAVACLI_COLOURS['end']}\n"
                   for level, line in zip(levels, lines))


class LabLogs(unittest.TestCase):
    """The console out of each form of a lab's log, sound and with one wrong
    row, each named by the log's own lines."""

    @classmethod
    def setUpClass(cls):
        folder = tempfile.TemporaryDirectory()
        cls.addClassCleanup(folder.cleanup)
        cls.folder = folder.name
        cls.wrong_row = written(REAL.replace(ROW_5, WRONG_ROW_5, 1), cls.folder,
                                "one-wrong-row.txt")
        cls.logs = {}
        for name, (form, line) in LAB_LOGS.items():
            with open(os.path.join(LOGS, name), encoding="utf-8") as f:
                cls.logs[name] = (f.read(), form, line)
        raw, formatted = (cls.logs[name][0] for name in ("lava-server-raw-x64-edk2-wrong-row.log",
                                                          "lava-server-x64-edk2-wrong-row.log"))
        cls.logs["coloured"] = (coloured(raw, formatted), LAB_LOGS[
            "lava-server-x64-edk2-wrong-row.log"][0], 118)

    def test_each_form_is_read_and_said_with_the_logs_own_lines(self):
        for name, (text, form, line) in self.logs.items():
            path = written(text, self.folder, "lab.log")
            # --expect FILE -> the exit, what the checker says on stdout
            for expect, code in ((EXPECTED, 0), (self.wrong_row, 6)):
                with self.subTest(name, expect=expect):
                    result = check(path, "--expect", expect)
                    self.assertEqual(result.returncode, code, result.stderr)
                    self.assertEqual(result.stdout.splitlines(), [
                        f"{path}: read as {form}", f"{path}: line {line}: {Z}"])
                    if code:
                        self.assertIn(f"+++ {path}:{line}\n", result.stderr)
                        self.assertIn(f"\n-{WRONG_ROW_5}\n+{ROW_5}\n", result.stderr)

    def test_a_wrong_row_and_a_broken_one_are_named_at_the_logs_line(self):
        for name, (text, form, line) in self.logs.items():
            start = text.index("This is [8]x[19]")
            for row, code, said in ((WRONG_ROW_5, 6, f"\n-{ROW_5}\n+{WRONG_ROW_5}\n"),
                                    (ROW_5[:-1] + "G", 1, "expected dump row 5: ")):
                changed, at = one_row_changed(text, row, start)
                path = written(changed, self.folder, "lab.log")
                with self.subTest(name, row=row):
                    result = check(path, "--expect", EXPECTED)
                    self.assertEqual(result.returncode, code, result.stderr)
                    self.assertEqual(result.stdout.splitlines()[0], f"{path}: read as {form}")
                    self.assertIn(said if code == 6 else f"line {at}: {said}", result.stderr)


class BrokenReports(unittest.TestCase):
    def test_the_first_fault_is_named_with_its_line(self):
        row5 = "9898000000989800   9898000000989800   9898000000989800\n"
        # what -> (report text, the line at fault, words the message must hold)
        cases = {
            "a short line": (broken(row5, row5[:-3] + "\n"), 6, "dump row 5:"),
            "a lowercase digit": (broken("9898989898989800   9898989898989800   9898989898989800",
                                         "9898989898989800   98989898989898a0   9898989898989800"),
                                  5, "uppercase hex"),
            "a cell against its blue byte": (broken("******* \n**   ** \n", "******* \n**   ***\n"),
                                             25, "picture row 5 "),
            "a missing row": (broken(row5, "", 1), 20, "dump row 19:"),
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

    def test_expect_tells_letter_case_and_lines_after_the_report(self):
        # the expected file -> the line of it the diff must show, None when it is the same
        cases = {
            TWO_BY_ONE: None,
            TWO_BY_ONE.replace("00AB", "00ab"): "-00ab   1000   FF01\n",
            TWO_BY_ONE.replace("This is", "this is"): "-this is [2]x[1]\n",
            TWO_BY_ONE + "\n": "  *\n-\n",  # the log has an empty line there too
            TWO_BY_ONE + "  \n": "-  \n",    # one picture row more
        }
        with tempfile.TemporaryDirectory() as folder:
            log = written(serial(TWO_BY_ONE), folder)
            for text, line in cases.items():
                result = check(log, "--expect", written(text, folder, "expected.txt"))
                self.assertEqual(result.returncode, 0 if line is None else 6, repr(text))
                self.assertIn(line or "", result.stderr, repr(text))
        # The runner compares its whole output: a line after the report is a difference there.
        self.assertTrue(report.differences(REAL + "\n", EXPECTED),
                        "an empty line after the runner's report was no difference")

    def test_png_draws_each_report_with_each_pixel_as_a_block_in_its_colour(self):
        from PIL import Image
        # log -> each picture the checker must write: its name, its size at scale 3, and
        # pixels of it with their colours (red, green, blue)
        cases = {
            serial(TWO_BY_ONE): {"glyph.png": ((6, 3), {(0, 0): (0xFF, 0x10, 0x00),
                                                        (2, 2): (0xFF, 0x10, 0x00),
                                                        (3, 0): (0x01, 0x00, 0xAB),
                                                        (5, 2): (0x01, 0x00, 0xAB)})},
            serial(TWO_BY_ONE, ONE_BY_TWO): {
                "glyph-1.png": ((6, 3), {(5, 2): (0x01, 0x00, 0xAB)}),
                "glyph-2.png": ((3, 6), {(2, 2): (0x56, 0x34, 0x12), (0, 5): (0x88, 0x77, 0x00)}),
            },
        }
        for text, pictures in cases.items():
            with tempfile.TemporaryDirectory() as folder:
                log = written(text, folder)
                result = check(log, "--png", os.path.join(folder, "glyph.png"), "--scale", "3")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(sorted(os.listdir(folder)), sorted(["log.txt", *pictures]))
                for name, (size, pixels) in pictures.items():
                    with Image.open(os.path.join(folder, name)) as picture:
                        self.assertEqual(picture.size, size, name)
                        rgb = picture.convert("RGB")
                        for at, colour in pixels.items():
                            self.assertEqual(rgb.getpixel(at), colour, f"{name} at {at}")


    def test_each_pixel_is_a_block_of_the_scale_8_by_8_unless_given(self):
        from PIL import Image
        # the options -> the scale each pixel is drawn at
        for options, scale in (([], 8), (["--scale", "1"], 1)):
            with self.subTest(options), tempfile.TemporaryDirectory() as folder:
                png = os.path.join(folder, "glyph.png")
                result = check(written(serial(TWO_BY_ONE), folder), "--png", png, *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                with Image.open(png) as picture:
                    drawn = picture.convert("RGB").resize((2, 1), Image.NEAREST)
                    self.assertEqual((picture.size, list(drawn.getdata())),
                                     ((2 * scale, scale), [(0xFF, 0x10, 0x00), (0x01, 0x00, 0xAB)]))

    def test_a_picture_is_written_as_the_umask_says(self):
        for umask, mode in ((0o022, 0o644), (0o077, 0o600), (0o002, 0o664)):
            with self.subTest(umask=oct(umask)), tempfile.TemporaryDirectory() as folder:
                png = os.path.join(folder, "glyph.png")
                result = subprocess.run(
                    [sys.executable, CHECK, written(serial(TWO_BY_ONE), folder), "--png", png],
                    capture_output=True, text=True, preexec_fn=lambda: os.umask(umask))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(oct(os.stat(png).st_mode & 0o777), oct(mode))


class BadInput(unittest.TestCase):
    def test_each_is_answered_in_one_line_with_its_exit_and_leaves_no_picture(self):
        error = "Error when LocateProtocol gEfiHiiFontProtocolGuid. Code[Not Found]\n"
        wide = "This is [4096]x[1]\n" + "   ".join(["00" * 4096] * 3) + "\n" + " " * 4096 + "\n"
        long_line = "9" * 10_000_000
        # what -> (log text, arguments after the log, exit, words of the one stderr line)
        # A "stale.png" of an earlier run stands where --png writes; "OUT" is its path.
        cases = {
            "a width past 16 bits": ("This is [2147483648]x[1]\n00   00   00\n \n", [], 1,
                                     "line 1: expected a width and height of at most 65535"),
            "a size of thousands of digits": ("This is [" + "9" * 5000 + "]x[1]\n", [], 1,
                                              "characters more"),
            "a long line is quoted cut": ("This is [8]x[19]\n" + long_line + "\n", [], 1,
                                          f"and {len(long_line) - 120} characters more"),
            "a picture of a 0x0 report": ("This is [0]x[0]\n", ["--png", "OUT"], 4,
                                          "--png: log.txt line 1: nothing to draw: the glyph is 0x0"),
            "a picture of an error line": (error, ["--png", "OUT"], 4,
                                           "--png: no report to draw; log.txt line 1 is an error "
                                           "line (locate error, status Not Found)"),
            "a picture into a missing folder": (TWO_BY_ONE, ["--png", "FOLDER/missing/z.png"], 4,
                                                "--png: no folder"),
            "a folder as the log": (None, [], 4, "not a file: FOLDER (a folder)"),
            "a folder as --expect": (TWO_BY_ONE, ["--expect", "FOLDER"], 4,
                                     "not a file: FOLDER (a folder)"),
            "an unknown option": (TWO_BY_ONE, ["--colour"], 4,
                                  "unrecognized arguments: --colour (see --help)"),
            "a scale that is no number": (TWO_BY_ONE, ["--scale", "x"], 4,
                                          "argument --scale: invalid int value"),
            "a scale below 1": (TWO_BY_ONE, ["--scale", "0", "--png", "OUT"], 4,
                                "--scale must be at least 1"),
            "a scale past the bound": (TWO_BY_ONE, ["--scale", "99999999999", "--png", "OUT"], 4,
                                       "--scale must be at most 256"),
            "a scale one past the bound": (TWO_BY_ONE, ["--scale", "257", "--png", "OUT"], 4,
                                           "--scale must be at most 256"),
            "a picture past the pixels drawn": (
                wide, ["--scale", "256", "--png", "OUT"], 4,
                "line 1: a 4096x1 glyph at scale 256 is 268435456 pixels, past the 67108864 "
                "drawn at most"),
        }
        for what, (text, arguments, code, words) in cases.items():
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                log = written(text, folder) if text is not None else folder
                stale = written("a picture of an earlier run", folder, "stale.png")
                arguments = [a.replace("OUT", stale).replace("FOLDER", folder) for a in arguments]
                result = check(log, *arguments)
                self.assertEqual(result.returncode, code, result.stderr)
                lines = result.stderr.replace(folder + os.sep, "").splitlines()
                self.assertEqual(len(lines), 1, result.stderr[:1000])
                self.assertIn(words.replace("FOLDER", folder), lines[0])
                self.assertNotIn("Traceback", result.stderr)
                left = sorted(os.listdir(folder))
                if "OUT" in cases[what][1]:
                    self.assertNotIn("stale.png", left, "a picture of an earlier run was left")
                self.assertFalse([name for name in left if name.startswith(".")],
                                 "a half-written file was left")

    def test_a_picture_that_fails_takes_its_own_and_later_names_and_keeps_those_drawn(self):
        from PIL import Image
        empty = "This is [0]x[0]\n"
        # what -> (the log's reports, the name a folder takes, words of the one stderr
        # line, the pictures left: each this run's of the report at its place)
        cases = {
            "the first cannot be drawn": ([empty, TWO_BY_ONE, ONE_BY_TWO], None,
                                          "log.txt line 2: nothing to draw", []),
            "the second cannot be drawn": ([TWO_BY_ONE, empty, ONE_BY_TWO], None,
                                           "log.txt line 7: nothing to draw", ["glyph-1.png"]),
            "the last cannot be drawn": ([TWO_BY_ONE, ONE_BY_TWO, empty], None,
                                         "log.txt line 14: nothing to draw",
                                         ["glyph-1.png", "glyph-2.png"]),
            "the second cannot be written": ([TWO_BY_ONE, ONE_BY_TWO, TWO_BY_ONE], "glyph-2.png",
                                             "log.txt line 7: [Errno 21] Is a directory",
                                             ["glyph-1.png"]),
        }
        for what, (reports, folder_name, words, left) in cases.items():
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                log = written(serial(*reports), folder)
                # Every name this run may write holds a picture of an earlier run.
                for name in ["glyph.png", *(f"glyph-{n}.png" for n in range(1, len(reports) + 1))]:
                    if name == folder_name:
                        os.mkdir(os.path.join(folder, name))
                    else:
                        written("a picture of an earlier run", folder, name)
                result = check(log, "--png", os.path.join(folder, "glyph.png"), "--scale", "3")
                self.assertEqual(result.returncode, 4, result.stderr)
                lines = result.stderr.replace(folder + os.sep, "").splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertIn("glyphdump-check: --png: " + words, lines[0])
                self.assertEqual(sorted(os.listdir(folder)),
                                 sorted(["log.txt", *left, *filter(None, [folder_name])]),
                                 "not the pictures drawn before the failure alone")
                for index, name in enumerate(left):
                    drawn = report.parse(reports[index])
                    with Image.open(os.path.join(folder, name)) as picture:
                        self.assertEqual(picture.size, (3 * drawn.width, 3 * drawn.height),
                                         f"{name}: not this run's picture of its report")


class Limits(unittest.TestCase):
    def test_each_side_is_read_up_to_16_bits_and_refused_one_past(self):
        largest = report.MAX_SIDE
        # width, height -> whether the size line is refused (else the dump's first row
        # is what is missing)
        cases = {(largest, 1): False, (1, largest): False, (largest + 1, 1): True,
                 (1, largest + 1): True, (99999, 1): True}
        for (width, height), refused in cases.items():
            with self.subTest(width=width, height=height):
                found, = report.find(f"This is [{width}]x[{height}]\n")
                self.assertIsInstance(found, report.Unsound)
                self.assertEqual(found.line, 1 if refused else 2, found)
                self.assertEqual("a width and height of at most 65535" in str(found), refused)

    def test_a_line_is_quoted_whole_up_to_120_characters_and_cut_one_past(self):
        longest = "9" * quoting.QUOTED_CHARS
        self.assertEqual(quoting.quoted(longest), repr(longest))
        self.assertEqual(quoting.quoted(longest + "8"), f"{longest!r} and 1 characters more")


class SeveralFindings(unittest.TestCase):
    def test_an_error_line_that_differs_from_expect_is_a_difference(self):
        with tempfile.TemporaryDirectory() as folder:
            log = written(serial("Error when GetGlyph. Code[Not Found]\n"), folder)
            expected = written("Error when GetGlyph. Code[Unsupported]\n", folder, "x.txt")
            result = check(log, "--expect", expected)
        self.assertEqual(result.returncode, 6, result.stderr)
        self.assertIn("-Error when GetGlyph. Code[Unsupported]\n+Error when GetGlyph. Code[Not Found]",
                      result.stderr)

    def test_an_unsound_report_wins_over_a_differing_one_in_either_order(self):
        unsound = TWO_BY_ONE.replace(" *", "**")
        with tempfile.TemporaryDirectory() as folder:
            expected = written(ONE_BY_TWO, folder, "x.txt")
            for reports in ((TWO_BY_ONE, unsound), (unsound, TWO_BY_ONE)):
                with self.subTest(first=reports[0]):
                    result = check(written(serial(*reports), folder), "--expect", expected)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn("unsound report: line", result.stderr)
                    # Both are told, whichever comes first.
                    self.assertIn("+00AB   1000   FF01", result.stderr)
        help_text = " ".join(check("--help").stdout.split())
        self.assertIn("1 over 6 and 6 over 2", help_text)


if __name__ == "__main__":
    unittest.main(verbosity=2)

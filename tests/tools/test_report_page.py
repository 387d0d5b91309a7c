#!/usr/bin/python3
"""The difference picture (diff_picture.py, through png_option.draw) as
glyphdump-check and glyphdump-run draw it with --expect and --png, and what
glyphdump-report makes of each pair's text: its verdict, its pictures, the
pair a log's name names, the boots it asks for. Boots nothing; the browser's
view of the page is test_report_browser.py's."""

import contextlib
import io
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import script_module  # noqa: E402
from glyphdump import diff_picture, png_option, report, report_page, runner  # noqa: E402
from glyphdump.exits import Exit  # noqa: E402
from glyphdump.firmware import EDK2, UBOOT, pairs  # noqa: E402

CHECK = os.path.join(ROOT, "tools", "glyphdump-check")
EXPECTED = os.path.join(ROOT, "tests", "firmware", "expected", "report-Z.txt")
NO_FONT = os.path.join(ROOT, "tests", "firmware", "expected", "no-font-service.txt")
# Every channel of every colour of these differs.
TWO_BY_ONE = "This is [2]x[1]\n00AB   1000   FF01\n *\n"       # 00/10/FF, then AB/00/01
TWO_BY_ONE_OTHER = "This is [2]x[1]\n00AB   1000   FE01\n *\n"  # the first pixel's red
ONE_BY_TWO = "This is [1]x[2]\n12   34   56\n00   77   88\n*\n \n"
ERROR = "Error when LocateProtocol gEfiHiiFontProtocolGuid. Code[Not Found]\n"


def wrong_row(row=7, dump="9898000098989800", picture="**  *** "):
    """report-Z.txt with dump row `row` (counted from 1, as messages count
    rows) planted wrong, its picture row to match."""
    with open(EXPECTED, encoding="ascii") as f:
        lines = f.read().split("\n")
    height = int(report.SIZE_LINE.search(lines[0]).group(2))
    lines[row] = "   ".join([dump] * 3)
    lines[height + row] = picture
    return "\n".join(lines)


def written(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    return path


def block(picture, corner, x, y, scale):
    """The colours of glyph pixel x, y's block in the panel at corner."""
    left, top = corner[0] + x * scale, corner[1] + y * scale
    return set(picture.crop((left, top, left + scale, top + scale)).getdata())


class DifferencePicture(unittest.TestCase):
    def test_each_pixel_that_differs_is_marked_on_the_common_canvas(self):
        scale = 6
        # found, expected, how many differ, {(x, y): marked, or the colour of
        # the same pixel} on the canvas
        same, drawn_same, marked = diff_picture.SAME, diff_picture.SAME_DRAWN, True
        cases = {
            "a pixel's red": (TWO_BY_ONE, TWO_BY_ONE_OTHER, 1,
                              {(0, 0): marked, (1, 0): drawn_same}),
            "a size mismatch": (TWO_BY_ONE, ONE_BY_TWO, 3,
                                {(0, 0): marked, (1, 0): marked, (0, 1): marked, (1, 1): same}),
            "an error line expected": (ONE_BY_TWO, None, 2, {(0, 0): marked, (0, 1): marked}),
        }
        for name, (found, expected, count, marks) in cases.items():
            with self.subTest(name):
                wanted = report.parse(expected) if expected else None
                drawn = diff_picture.draw(report.parse(found), wanted, scale)
                self.assertEqual(drawn.count, count)
                picture = drawn.picture.convert("RGB")
                grey = picture.convert("L")
                for (x, y), mark in marks.items():
                    colours = block(picture, drawn.panels[2], x, y, scale)
                    if mark is marked:
                        self.assertIn(diff_picture.DIFFERS, colours, f"{(x, y)} not marked")
                        # hatched inside its outline, so that greyscale shows it as well
                        left, top = drawn.panels[2]
                        inside = (left + x * scale + 1, top + y * scale + 1)
                        shades = block(grey, inside, 0, 0, scale - 2)
                        self.assertIn(diff_picture.HATCH, block(picture, inside, 0, 0, scale - 2),
                                      f"{(x, y)} not hatched")
                        self.assertGreaterEqual(len(shades), 2, f"{(x, y)} one grey")
                    else:
                        self.assertEqual(colours, {mark}, f"{(x, y)} marked, or not as the same")

    def test_the_panels_hold_found_expected_and_the_outside_of_each(self):
        drawn = diff_picture.draw(report.parse(TWO_BY_ONE), report.parse(ONE_BY_TWO), 4)
        found, expected = drawn.panels[:2]
        picture = drawn.picture.convert("RGB")
        self.assertEqual(block(picture, found, 0, 0, 4), {(0xFF, 0x10, 0x00)})
        self.assertEqual(block(picture, found, 0, 1, 4), {diff_picture.OUTSIDE})
        self.assertEqual(block(picture, expected, 0, 1, 4), {(0x88, 0x77, 0x00)})
        self.assertEqual(block(picture, expected, 1, 0, 4), {diff_picture.OUTSIDE})


def check(*arguments):
    return subprocess.run([sys.executable, CHECK, *arguments], capture_output=True, text=True)


class ToolsDrawTheDifference(unittest.TestCase):
    def test_the_checker_names_the_count_and_draws_the_glyph_alone_when_the_same(self):
        with tempfile.TemporaryDirectory() as folder:
            log = written(folder, "log.txt", "Shell> GlyphDump.efi\r\n" + TWO_BY_ONE)
            png = os.path.join(folder, "z.png")
            for expected, code, line, size in (
                    (TWO_BY_ONE_OTHER, 6, "log.txt: line 2: 1 pixel differs from", None),
                    (TWO_BY_ONE, 0, None, (6, 3))):
                with self.subTest(expected=expected):
                    path = written(folder, "expected.txt", expected)
                    result = check(log, "--expect", path, "--png", png, "--scale", "3")
                    self.assertEqual(result.returncode, code, result.stderr)
                    lines = result.stdout.splitlines()
                    with Image.open(png) as picture:
                        if line:
                            self.assertEqual(len(lines), 2, f"no line of the count: {lines}")
                            self.assertTrue(lines[1].endswith(
                                f"{line} {path}, drawn in {png}"), lines)
                            self.assertGreater(picture.size[0], 3 * 6, "no panels side by side")
                        else:
                            self.assertEqual(len(lines), 1, lines)
                            self.assertEqual(picture.size, size)

    def test_an_expected_file_with_no_glyph_or_error_line_draws_nothing(self):
        with tempfile.TemporaryDirectory() as folder:
            log = written(folder, "log.txt", TWO_BY_ONE)
            png = written(folder, "z.png", "a picture of an earlier run")
            for name, text in (("nothing", "Shell> \n"), ("two", TWO_BY_ONE + ERROR)):
                with self.subTest(name):
                    path = written(folder, "expected.txt", text)
                    result = check(log, "--expect", path, "--png", png)
                    self.assertEqual(result.returncode, 6, result.stderr)
                    self.assertIn(f"glyphdump-check: --png: {log} line 1: the expected file "
                                  f"{path} holds no one sound report or error line", result.stderr)
                    self.assertFalse(os.path.exists(png), "a picture of an earlier run was left")

    def test_the_runner_names_the_count_on_stderr_and_nothing_when_the_same(self):
        tool = script_module.load(os.path.join(ROOT, "tools", "glyphdump-run"), "glyphdump_run")
        tool.runner.run = lambda request: runner.RunResult(
            Exit.SUCCESS, raw=TWO_BY_ONE.replace("\n", "\r\n"), status=0)
        with tempfile.TemporaryDirectory() as folder:
            png = os.path.join(folder, "z.png")
            # the expected report -> the exit, what the runner says on stderr
            for text, code, said in (
                    (TWO_BY_ONE_OTHER, Exit.DIFFERS, "glyphdump-run: 1 pixel differs from {}, "
                                                     f"drawn in {png}"),
                    (TWO_BY_ONE, Exit.SUCCESS, None)):
                with self.subTest(code=code):
                    expected = written(folder, "expected.txt", text)
                    err = io.StringIO()
                    with contextlib.redirect_stdout(io.StringIO()), \
                            contextlib.redirect_stderr(err):
                        self.assertEqual(tool.main(["--expect", expected, "--png", png]), code)
                    lines = err.getvalue().splitlines()
                    self.assertEqual(lines[:1], [said.format(expected)] if said else [])
                    self.assertTrue(os.path.isfile(png))


class Verdicts(unittest.TestCase):
    def test_each_kind_of_text_gets_its_verdict_and_pictures(self):
        unsound = TWO_BY_ONE.replace(" *\n", "**\n")
        # text, expected file, verdict, words of its detail, pictures drawn
        cases = {
            "the expected report": (EXPECTED, EXPECTED, report_page.SOUND,
                                    "8x19, foreground 98/98/98", 1),
            "a planted wrong row": (wrong_row(), EXPECTED, report_page.DIFFERS,
                                    "3 pixels differ from report-Z.txt; dump row 7: expected "
                                    "'0000000098980000   ", 2),
            "the expected error line": (NO_FONT, NO_FONT, report_page.ERROR_LINE,
                                        ERROR.strip(), 0),
            "another status": (ERROR.replace("Not Found", "<b>&</b>"), NO_FONT,
                               report_page.DIFFERS, "found 'Error when LocateProtocol "
                               "gEfiHiiFontProtocolGuid. Code[<b>&</b>]'", 0),
            "a report where an error line is expected": (EXPECTED, NO_FONT, report_page.DIFFERS,
                                                         "152 pixels differ", 2),
            "an unsound report": (unsound, EXPECTED, report_page.DIFFERS,
                                  "unsound report: line 3", 0),
            "nothing": ("Shell> \n", EXPECTED, report_page.DIFFERS, "no GlyphDump report", 0),
        }
        for name, (text, expected, verdict, words, pictures) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                if os.path.isfile(text):
                    with open(text, encoding="ascii") as f:
                        text = f.read()
                cell = report_page.judge(report_page.Cell("x64", EDK2, report_page.NOT_RUN),
                                         text.replace("\n", "\r\n"), expected, folder)
                self.assertEqual(cell.verdict, verdict, cell.detail)
                self.assertIn(words, cell.detail)
                drawn = [name for name in (cell.glyph, cell.diff) if name]
                self.assertEqual(sorted(os.listdir(folder)), sorted(drawn))
                self.assertEqual(len(drawn), pictures)


class Gathering(unittest.TestCase):
    tool = script_module.load(os.path.join(ROOT, "tools", "glyphdump-report"), "glyphdump_report")

    def test_a_logs_name_names_its_pair(self):
        for name, pair in {"serial-x64-edk2.log": ("x64", EDK2),
                           "stick-aarch64-u-boot.log": ("aarch64", UBOOT),
                           "arm_uboot.txt": ("arm", UBOOT),
                           "shell-redirect-ia32.txt": ("ia32", EDK2),
                           "riscv64.log": ("riscv64", UBOOT),
                           "riscv64-edk2.log": None, "farm.log": None, "pc.txt": None}.items():
            with self.subTest(name):
                self.assertEqual(self.tool.pair_of(name), pair)

    def test_every_pair_is_booted_once_and_a_failed_boot_is_not_run(self):
        asked = []

        def fake_run(request):
            asked.append((request.arch, request.firmware, type(request.mode), request.timeout))
            if request.arch == "arm" and request.firmware == EDK2:
                return runner.RunResult(Exit.BOOT_FAILED, message="QEMU ended early",
                                        seconds=1.5)
            with open(report_page.expected_answer(request.firmware), encoding="ascii") as f:
                return runner.RunResult(Exit.SUCCESS, raw=f.read().replace("\n", "\r\n"),
                                        status=0, seconds=6.25)

        with tempfile.TemporaryDirectory() as folder:
            with contextlib.redirect_stdout(io.StringIO()) as out:
                code = self.tool.main(["--out", folder, "--jobs", "3", "--timeout", "40"],
                                      run=fake_run)
            self.assertEqual(code, Exit.SUCCESS)
            self.assertEqual(sorted(asked), sorted((arch, family, runner.RunImage, 40.0)
                                                   for arch, family in pairs()))
            self.assertIn("9 pairs: 3 sound, 0 differing, 5 error lines, 1 not run",
                          out.getvalue())
            with open(os.path.join(folder, "index.html"), encoding="utf-8") as f:
                page = f.read()
            self.assertIn("glyphdump-run exit 2: QEMU ended early", page)
            self.assertEqual(page.count(">6.2 s"), 8)
            self.assertEqual(len([n for n in os.listdir(folder) if n.endswith(".png")]), 3)

    def test_a_lab_runs_folder_gives_each_pair_lavas_console_else_labgrids(self):
        with open(EXPECTED, encoding="ascii") as f:
            lines = f.read().splitlines()
        with tempfile.TemporaryDirectory() as folder:
            results, page = os.path.join(folder, "results"), os.path.join(folder, "page")
            lava = os.path.join(results, "lava", "ia32-edk2")
            labgrid = os.path.join(results, "labgrid", "x64-u-boot")
            also = os.path.join(results, "labgrid", "ia32-edk2")
            for each in (lava, labgrid, also):
                os.makedirs(each)
            stamp = '{"dt": "2027-01-01T00:00:%02d.5", "lvl": "%s", "msg": %s}\n'
            written(lava, "lava.log", stamp % (1, "info", '"start"') + "".join(
                stamp % (2, "target", json.dumps(line)) for line in lines) +
                stamp % (7, "info", '"end"'))
            # the same pair's labgrid console, which LAVA's wins over
            written(also, "results.json", json.dumps({"console": ERROR}))
            written(labgrid, "results.json", json.dumps({"console": ERROR.replace("\n", "\r\n")}))
            with contextlib.redirect_stdout(io.StringIO()):
                self.assertEqual(self.tool.main(["--out", page, "--logs", results],
                                                run=lambda request: self.fail("booted")), 0)
            with open(os.path.join(page, "index.html"), encoding="utf-8") as f:
                cells = re.findall(r'data-arch="([^"]*)" data-family="([^"]*)"\s+'
                                   r'data-verdict="([^"]*)".*?class="meta">([^<]*)<', f.read(),
                                   re.S)
            by_pair = {(arch, family): (verdict, meta) for arch, family, verdict, meta in cells}
            self.assertEqual(by_pair.pop(("ia32", EDK2)),
                             (report_page.SOUND, f"6.0 s · {lava}/lava.log"))
            self.assertEqual(by_pair.pop(("x64", UBOOT)),
                             (report_page.ERROR_LINE, f"time not known · {labgrid}/results.json"))
            self.assertEqual({verdict for verdict, _ in by_pair.values()}, {report_page.NOT_RUN})

    def test_a_bad_request_is_refused_before_any_boot(self):
        with tempfile.TemporaryDirectory() as folder:
            empty = written(folder, "empty.txt", "nothing here\n")
            missing = os.path.join(folder, "missing.log")
            for arguments, words in ((["--logs", missing], "not found"),
                                     (["--expect", empty], "holds no one sound report"),
                                     (["--jobs", "0"], "at least 1")):
                with self.subTest(arguments), contextlib.redirect_stderr(io.StringIO()) as err:
                    code = self.tool.main(["--out", folder, *arguments],
                                          run=lambda request: self.fail("booted"))
                    self.assertEqual(code, Exit.USAGE)
                    self.assertIn(words, err.getvalue())


if __name__ == "__main__":
    unittest.main(verbosity=2)

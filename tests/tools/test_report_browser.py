#!/usr/bin/python3
"""make report's page as headless Chromium shows it at a phone's width, from
file://: every pair has its cell with the verdict its log earns (a row
planted wrong differs, with its difference picture), every picture loaded,
a log line holding markup shows as text, the page fits the width, and the
screenshot is a picture, not one colour. The logs are written here from the
expected answers, so nothing boots; GLYPHDUMP_REPORT_BOOT=1 makes the page
from a boot of every pair instead (make test-long's)."""

from html.parser import HTMLParser
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_report_page import wrong_row  # noqa: E402
from glyphdump.firmware import EDK2, UBOOT, pairs  # noqa: E402
from glyphdump.report_page import (  # noqa: E402
    DIFFERS, ERROR_LINE, NOT_RUN, SOUND, expected_answer)

REPORT = os.path.join(ROOT, "tools", "glyphdump-report")
BOOT = os.environ.get("GLYPHDUMP_REPORT_BOOT") == "1"
PHONE = (390, 844)
MARKUP = "<b>&amp;</b> & <i>"
# pair -> its log's text, and the verdict it must show; a pair left out is not run.
PLANTED = {
    ("x64", EDK2): ("wrong row", DIFFERS),
    ("arm", UBOOT): ("markup", DIFFERS),
    ("riscv64", UBOOT): (None, NOT_RUN),
}


def chromium(profile, *arguments):
    """Headless Chromium on a fresh profile, none of its own traffic, as
    root without its sandbox (which refuses root)."""
    browser = os.environ.get("GLYPHDUMP_CHROMIUM") or shutil.which("chromium")
    assert browser, "no chromium on PATH: make test installs Debian's (or set GLYPHDUMP_CHROMIUM)"
    command = [browser, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update",
               "--disable-sync", f"--user-data-dir={profile}",
               f"--window-size={PHONE[0]},{PHONE[1]}", *arguments]
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")
    return subprocess.run(command, capture_output=True, text=True, timeout=60,
                          env={**os.environ, "HOME": profile}, stdin=subprocess.DEVNULL)


class Cells(HTMLParser):
    """The page's cells as the DOM had them: attributes, the natural widths
    of their pictures, the tags inside, the text."""

    def __init__(self):
        super().__init__()
        self.cells, self.body, self.depth, self.current = {}, {}, 0, None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "body":
            self.body = attrs
        if tag == "article" and "data-verdict" in attrs:
            self.current = {**attrs, "widths": [], "tags": [], "text": "", "sources": []}
            self.cells[(attrs["data-arch"], attrs["data-family"])] = self.current
            self.depth = 0
        elif self.current is not None:
            self.current["tags"].append(tag)
            if tag == "img":
                self.current["widths"].append(int(attrs.get("data-natural-width", "0")))
                self.current["sources"].append(attrs.get("src"))
        if self.current is not None and tag not in ("img",):
            self.depth += 1

    def handle_endtag(self, tag):
        if self.current is not None and tag != "img":
            self.depth -= 1
            if self.depth == 0:
                self.current = None

    def handle_data(self, data):
        if self.current is not None:
            self.current["text"] += data


def logs(folder):
    """A log for each pair but those left out, and the verdicts they earn."""
    verdicts, paths = {}, []
    for arch, family in pairs():
        kind, verdict = PLANTED.get((arch, family), ("expected", None))
        if kind is None:
            verdicts[(arch, family)] = verdict
            continue
        with open(expected_answer(family), encoding="ascii") as f:
            text = f.read()
        if kind == "wrong row":
            text = wrong_row()
        elif kind == "markup":
            text = text.replace("Not Found", MARKUP)
        verdicts[(arch, family)] = verdict or (SOUND if family == EDK2 else ERROR_LINE)
        path = os.path.join(folder, f"serial-{arch}-{family}.log")
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write("Shell> GlyphDump.efi\r\n" + text.replace("\n", "\r\n") + "Shell> ")
        paths.append(path)
    return paths, verdicts


class PageInChromium(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="glyphdump-report-")
        page = os.path.join(cls.work, "report")
        if BOOT:
            arguments = []
            cls.verdicts = {pair: SOUND if pair[1] == EDK2 else ERROR_LINE for pair in pairs()}
        else:
            paths, cls.verdicts = logs(cls.work)
            arguments = ["--logs", *paths]
        made = subprocess.run([sys.executable, REPORT, "--out", page, *arguments],
                              capture_output=True, text=True, timeout=240)
        assert made.returncode == 0, made.stderr
        cls.url = "file://" + os.path.join(page, "index.html")
        profile = tempfile.mkdtemp(dir=cls.work)
        dom = chromium(profile, "--virtual-time-budget=10000", "--dump-dom", cls.url)
        assert dom.returncode == 0, dom.stderr
        cls.parsed = Cells()
        cls.parsed.feed(dom.stdout)
        cls.screenshot = os.path.join(cls.work, "page.png")
        shot = chromium(profile, f"--screenshot={cls.screenshot}", cls.url)
        assert shot.returncode == 0 and os.path.isfile(cls.screenshot), shot.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_every_pair_has_its_cell_with_its_verdict(self):
        self.assertEqual(self.parsed.body.get("data-loaded"), "yes", "the page's script never ran")
        found = {pair: cell["data-verdict"] for pair, cell in self.parsed.cells.items()}
        self.assertEqual(sorted(set(self.verdicts) - set(found)), [], "pairs without a cell")
        self.assertEqual(found, self.verdicts)

    def test_every_picture_loaded_and_a_difference_has_its_picture(self):
        for pair, cell in self.parsed.cells.items():
            with self.subTest(pair=pair):
                self.assertTrue(all(width > 0 for width in cell["widths"]),
                                f"a picture did not load: {cell['sources']} {cell['widths']}")
                glyphs = 1 if self.verdicts[pair] in (SOUND, DIFFERS) and pair[1] == EDK2 else 0
                pictures = glyphs * (2 if self.verdicts[pair] == DIFFERS else 1)
                self.assertEqual(len(cell["widths"]), pictures, cell["sources"])
        if not BOOT:
            self.assertIn("dump row 7", self.parsed.cells[("x64", EDK2)]["text"])

    def test_a_log_line_holding_markup_shows_as_text(self):
        if BOOT:
            self.skipTest("no planted line in a boot")
        cell = self.parsed.cells[("arm", UBOOT)]
        self.assertIn(f"Code[{MARKUP}]", cell["text"])
        self.assertNotIn("b", cell["tags"])
        self.assertNotIn("i", cell["tags"])

    def test_the_page_fits_a_phones_width_and_is_drawn(self):
        self.assertLessEqual(int(self.parsed.body["data-scroll-width"]),
                             int(self.parsed.body["data-window-width"]),
                             "the page is wider than a phone's window")
        with Image.open(self.screenshot) as shot:
            colours = shot.convert("RGB").getcolors(maxcolors=1 << 16)
        self.assertTrue(colours is None or len(colours) > 1, "the screenshot is one colour")


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/python3
"""The README and docs/: every relative link and anchor resolves, every
document is reachable from the README, and the exit codes' table is written
in none of them: the tools' --help makes it from tools/glyphdump/exits.py,
and a copy here would drift from it. Boots nothing."""

import glob
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from glyphdump.exits import CheckExit, Exit, help_table  # noqa: E402

TOOLS = {"glyphdump-run": Exit, "glyphdump-check": CheckExit}
FENCE = re.compile(r"^\s*(```|~~~)")
LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^\s*\[[^\]]+\]:\s*<?(\S+?)>?(?:\s|$)")
HEADING = re.compile(r"^\s{0,3}#{1,6}\s+(.*?)\s*#*\s*$")
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")
# An exit code as a table or prose goes through them: one after "exit",
# "exits", "exit code" or make's "Error", or opening a clause (0 the image
# returned success, 1 ...); never a figure (0.5, 0x3, SecureBoot 1).
CODE = re.compile(r"(?:(?:^|[,;:(|]|\band|\bor)\s*|\bexit(?:s|\s+codes?)?\s+|\bError\s+)"
                  r"`?([0-7])`?(?=[\s,;)|]|\.(?!\d)|$)", re.IGNORECASE)


def documents(root=ROOT):
    return [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md")))


def name(path, root=ROOT):
    return os.path.relpath(path, root)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def lines_outside_fences(text):
    """(number, line) of each line outside fenced code: what is written there
    is a command or output, never a link or a heading."""
    fenced = None
    for number, line in enumerate(text.splitlines(), 1):
        opening = FENCE.match(line)
        if fenced:
            if opening and opening.group(1) == fenced:
                fenced = None
        elif opening:
            fenced = opening.group(1)
        else:
            yield number, line


def links(text):
    """(line, target) of every inline, image and reference link outside code."""
    for number, line in lines_outside_fences(text):
        line = re.sub(r"`[^`]*`", "``", line)
        for found in LINK.finditer(line):
            yield number, found.group(1)
        reference = REFERENCE.match(line)
        if reference:
            yield number, reference.group(1)


def slug(heading):
    """A heading's anchor as the Markdown renderers make it: lower case,
    punctuation (backticks too) dropped, spaces as hyphens."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading.strip().lower())
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def anchors(text):
    """Every heading's anchor, a repeated one numbered as the renderers number it."""
    made, seen = set(), {}
    for _, line in lines_outside_fences(text):
        heading = HEADING.match(line)
        if heading:
            base = slug(heading.group(1))
            count = seen.get(base, 0)
            seen[base] = count + 1
            made.add(base if count == 0 else f"{base}-{count}")
    return made


def broken_links(path, root=ROOT):
    """One line for each relative link of the document that leads nowhere."""
    text, broken = read(path), []
    for number, target in links(text):
        if SCHEME.match(target):
            continue
        file, _, anchor = target.partition("#")
        where = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
        said = f"{name(path, root)}:{number}: ({target})"
        if os.path.commonpath([where, root]) != root:
            broken.append(f"{said}: leads out of the project")
        elif not os.path.exists(where):
            broken.append(f"{said}: no {name(where, root)}")
        elif anchor and not (where.endswith(".md") and anchor in anchors(read(where))):
            broken.append(f"{said}: no heading #{anchor} in {name(where, root)}")
    return broken


def blocks(text):
    """(first line, text) of each paragraph, list or table, and of each
    fenced block whole."""
    block, first, fenced = [], 0, None
    for number, line in enumerate(text.splitlines() + [""], 1):
        opening = FENCE.match(line)
        if fenced or opening:
            if not fenced and block:
                yield first, "\n".join(block)
                block = []
            block.append(line)
            first = first if fenced else number
            if fenced and opening and opening.group(1) == fenced:
                yield first, "\n".join(block)
                block, fenced = [], None
            elif not fenced:
                fenced = opening.group(1)
        elif line.strip():
            first = number if not block else first
            block.append(line)
        elif block:
            yield first, "\n".join(block)
            block = []


def copied_exit_codes(path, root=ROOT):
    """One line for each place the document writes out exit codes as a table:
    a code next to its --help sentence, or one paragraph that goes through
    three codes or more."""
    copies = []
    for first, block in blocks(read(path)):
        flat = " ".join(block.split())
        for tool, codes in TOOLS.items():
            for code in codes:
                sentence = r"\W+".join(map(re.escape, code.description.split()[:4]))
                if re.search(rf"(?<![\w.]){code.value}(?![\w.])\W{{1,8}}{sentence}", flat):
                    copies.append(f"{name(path, root)}:{first}: {tool}'s code {code.value} with "
                                  f"its --help sentence")
        named = sorted(set(CODE.findall(flat)))
        if re.search(r"\bexit", flat, re.IGNORECASE) and len(named) >= 3:
            copies.append(f"{name(path, root)}:{first}: exit codes {', '.join(named)} in one "
                          f"paragraph: {flat[:70]}...")
    return copies


class Links(unittest.TestCase):
    def test_every_relative_link_and_anchor_resolves(self):
        broken = [line for path in documents() for line in broken_links(path)]
        self.assertEqual(broken, [], "\n" + "\n".join(broken))

    def test_the_readme_links_every_document_in_docs(self):
        readme = os.path.join(ROOT, "README.md")
        linked = {os.path.normpath(os.path.join(ROOT, target.partition("#")[0]))
                  for _, target in links(read(readme)) if not SCHEME.match(target)}
        unlinked = [name(path) for path in documents()[1:] if path not in linked]
        self.assertEqual(unlinked, [], "documents the README does not link")

    def test_the_checker_on_documents_with_one_fault_each(self):
        # (what the document says, the fault it must be told of, or None)
        cases = [
            ("[there](other.md)", None),
            ("[there](other.md#a-heading-make-lab-server1)", None),
            ("[there](other.md#a-heading-1)", None),
            ("[here](#in-here)", None),
            ("![picture](pic.png)", None),
            ("[`code` in the text](other.md)", None),
            ("```\n[in a code block](gone.md)\n```", None),
            ("`[in inline code](gone.md)`", None),
            ("[far away](https://example.org/gone.md)", None),
            ("[there](gone.md)", "doc.md:3: (gone.md): no gone.md"),
            ("[there](other.md#no-such)", "doc.md:3: (other.md#no-such): no heading #no-such"),
            ("[there](other.md#a-heading-2)", "no heading #a-heading-2"),
            ("[here](#not-here)", "doc.md:3: (#not-here): no heading #not-here"),
            ("![picture](gone.png)", "no gone.png"),
            ("[ref]: gone.md", "doc.md:3: (gone.md): no gone.md"),
            ("[there](../../etc/passwd)", "leads out of the project"),
        ]
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "other.md"), "w", encoding="utf-8") as f:
                f.write("# A heading: `make lab SERVER=1`\n\n## A heading\n\n## A heading\n")
            open(os.path.join(root, "pic.png"), "wb").close()
            for text, fault in cases:
                with self.subTest(text):
                    path = os.path.join(root, "doc.md")
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(f"# In here\n\n{text}\n")
                    broken = broken_links(path, root)
                    if fault is None:
                        self.assertEqual(broken, [])
                    else:
                        self.assertEqual(len(broken), 1, broken)
                        self.assertIn(fault, broken[0])


class ExitCodes(unittest.TestCase):
    def test_each_tools_help_makes_its_table(self):
        for tool, codes in TOOLS.items():
            with self.subTest(tool):
                done = subprocess.run([sys.executable, os.path.join(ROOT, "tools", tool), "--help"],
                                      capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(help_table(codes), done.stdout)

    def test_no_document_writes_the_table_out(self):
        copies = [line for path in documents() for line in copied_exit_codes(path)]
        self.assertEqual(copies, [], "\n" + "\n".join(copies))

    def test_the_documents_send_the_reader_to_help(self):
        sent = [name(path) for path in documents() for _, block in blocks(read(path))
                if re.search(r"exit\s+codes", block) and "glyphdump-run --help" in block]
        self.assertNotEqual(sent, [], "no document says where the exit codes are")

    def test_the_checker_on_documents_that_copy_it(self):
        table = help_table(Exit)
        # (what the document says, whether it copies the table)
        cases = [
            (table, True),
            ("```\n" + help_table(CheckExit) + "```", True),
            ("| code | meaning |\n|---|---|\n| 6 | the output differs from the expected file |", True),
            ("Its exit codes: 0 the image returned success, 1 it returned an error,\n"
             "2 the boot failed.", True),
            ("On a difference it exits 6 (make then reports `Error 6`).", False),
            ("It exits 0 when the stick saved the report, and 1 when it did not.", False),
            ("The exit codes are in `glyphdump-run --help`.", False),
            ("It exits 1; 0.5 times snprintf, `usb 0:1`, `JOBS=6`, status 0x3, [2]x[1].", False),
            ("Enforced: SecureBoot 1, SetupMode 0; else a bad request (exit 4).", False),
            ("It exits 0 for sound reports, 1 for an unsound report, 2 when the log\n"
             "holds neither.", True),
        ]
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, "doc.md")
            for text, copies in cases:
                with self.subTest(text):
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(f"# A document\n\n{text}\n")
                    self.assertEqual(bool(copied_exit_codes(path, root)), copies,
                                     copied_exit_codes(path, root))


if __name__ == "__main__":
    unittest.main(verbosity=2)

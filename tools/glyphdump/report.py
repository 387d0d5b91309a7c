"""The one place on the host side that knows GlyphDump's report: reads
captured console text, finds reports and error lines in it, checks a report
against its own size line, compares it with an expected one and reads its
pixels back.

A report is a size line "This is [W]x[H]", then H dump lines (W blue bytes,
three spaces, W green bytes, three spaces, W red bytes, each byte as two
uppercase hex digits), then H picture lines of W characters, "*" where the
pixel's blue byte is not zero and " " elsewhere.
"""

from collections import Counter
from dataclasses import dataclass, field
import difflib
import os
import re
import tempfile

from .quoting import quoted

ESCAPES = re.compile(r"\x1b(\[[0-9;=?]*[A-Za-z]|[()][0-9A-Za-z]|[=>78cDEHMZ])")
SIZE_LINE = re.compile(r"This is \[(\d+)\]x\[(\d+)\]")
ERROR_LINE = re.compile(r"Error when (LocateProtocol gEfiHiiFontProtocolGuid|GetGlyph)\. "
                        r"Code\[([^\]]*)\]")


# EFI_IMAGE_OUTPUT's width and height are 16-bit fields.
MAX_SIDE = 0xFFFF
# What write_png draws at most, glyph pixels times the scale squared: a
# 16-bit glyph at any scale would take more memory than a machine has.
MAX_PICTURE_PIXELS = 1 << 26

def row_name(index):
    """How every message names a row of the dump or the picture: counted
    from 1, as a reader counts them (index is from 0)."""
    return f"row {index + 1}"


class Unsound(Exception):
    """A report that does not hold together; says which line and how."""

    def __init__(self, line, expected, found):
        super().__init__(f"line {line}: expected {expected}, found {quoted(found)}")
        self.line, self.expected, self.found = line, expected, found


@dataclass
class Report:
    width: int
    height: int
    rows: list = field(default_factory=list)  # rows of (blue, green, red)
    line: int = 1                             # where its size line stands, from 1

    @property
    def text(self):
        """The report as GlyphDump prints it, with LF line ends."""
        lines = [f"This is [{self.width}]x[{self.height}]"]
        for row in self.rows:
            lines.append("   ".join("".join(f"{p[c]:02X}" for p in row) for c in range(3)))
        for row in self.rows:
            lines.append("".join("*" if p[0] else " " for p in row))
        return "\n".join(lines) + "\n"

    def colours(self):
        """The most common colour drawn and not drawn, as blue/green/red hex."""
        def common(pixels):
            if not pixels:
                return None
            b, g, r = Counter(pixels).most_common(1)[0][0]
            return f"{b:02X}/{g:02X}/{r:02X}"
        pixels = [p for row in self.rows for p in row]
        return common([p for p in pixels if p[0]]), common([p for p in pixels if not p[0]])

    def summary(self):
        foreground, background = self.colours()
        return (f"{self.width}x{self.height}, foreground {foreground or 'none'}, "
                f"background {background or 'none'}")


@dataclass
class ErrorLine:
    call: str     # "LocateProtocol gEfiHiiFontProtocolGuid" or "GetGlyph"
    status: str   # the status text in Code[...]
    line: int

    @property
    def text(self):
        """The line as GlyphDump prints it, with an LF line end."""
        return f"Error when {self.call}. Code[{self.status}]\n"

    def summary(self):
        what = "locate" if self.call.startswith("LocateProtocol") else "glyph"
        return f"{what} error, status {self.status}"


def console_text(data):
    """Captured bytes as text, console escapes stripped and line ends as they
    came: UCS-2 when a byte-order mark leads (the shell's redirected output)
    and what follows reads as such, UTF-8 otherwise (the serial console, whose
    line noise may begin with the mark's two bytes)."""
    text = _ucs2(data[2:]) if data[:2] == b"\xff\xfe" else None
    if text is None:
        text = data.decode("utf-8", errors="replace")
    return ESCAPES.sub("", text)


def _ucs2(data):
    """data as the UCS-2 text the shell writes, or None when it is not: the
    shell's text (GlyphDump's and its own) is ASCII, so most of its characters
    are, where UTF-8 bytes read in pairs make characters far above it."""
    try:
        text = data.decode("utf-16-le")
    except UnicodeDecodeError:
        return None
    return text if 2 * sum(character < "\x80" for character in text) >= len(text) else None


def decode(data):
    """Captured bytes as text with LF line ends (see console_text)."""
    return console_text(data).replace("\r\n", "\n")


def decode_text(text):
    """Console text that was read already (a LAVA log's) as decode makes the
    same bytes: escapes stripped, LF line ends."""
    return ESCAPES.sub("", text).replace("\r\n", "\n")


def _dump_pattern(width):
    run = f"[0-9A-F]{{{2 * width}}}"
    return re.compile(f"{run}   {run}   {run}")


def parse_at(lines, index):
    """The report whose size line is lines[index] (a size line may follow noise
    on its line). Raises Unsound at the first line that does not fit."""
    size = SIZE_LINE.search(lines[index])
    if lines[index][size.end():] != "":
        raise Unsound(index + 1, "the size line to end after its size", lines[index])
    if any(len(side) > len(str(MAX_SIDE)) or int(side) > MAX_SIDE for side in size.groups()):
        raise Unsound(index + 1, f"a width and height of at most {MAX_SIDE} (16 bits each)",
                      lines[index])
    width, height = int(size.group(1)), int(size.group(2))
    report = Report(width, height, line=index + 1)
    dump = _dump_pattern(width)
    for y in range(height):
        at = index + 1 + y
        row = lines[at] if at < len(lines) else None
        if row is None or not dump.fullmatch(row):
            raise Unsound(at + 1, f"dump {row_name(y)}: three runs of {2 * width} uppercase hex "
                                  "digits separated by three spaces",
                          row if row is not None else "")
        blue, green, red = (row[c * (2 * width + 3):c * (2 * width + 3) + 2 * width]
                            for c in range(3))
        report.rows.append([tuple(int(run[2 * x:2 * x + 2], 16) for run in (blue, green, red))
                            for x in range(width)])
    for y, row_pixels in enumerate(report.rows):
        at = index + 1 + height + y
        drawn = lines[at] if at < len(lines) else ""
        expected = "".join("*" if p[0] else " " for p in row_pixels)
        if drawn != expected:
            raise Unsound(at + 1, f"picture {row_name(y)} as its blue bytes draw it: {expected!r}",
                          drawn)
    return report


def find(text):
    """Every report and error line in text, in order. A report that does not
    hold together comes as its Unsound exception, in its place."""
    lines = text.split("\n")
    found, index = [], 0
    while index < len(lines):
        error = ERROR_LINE.search(lines[index])
        if error:
            found.append(ErrorLine(error.group(1), error.group(2), index + 1))
        elif SIZE_LINE.search(lines[index]):
            try:
                report = parse_at(lines, index)
                found.append(report)
                index += 2 * report.height
            except Unsound as fault:
                found.append(fault)
        index += 1
    return found


def parse(text):
    """The one report text holds, checked; Unsound when it does not hold together."""
    reports = [item for item in find(text) if not isinstance(item, ErrorLine)]
    if len(reports) != 1:
        raise Unsound(1, "one report", f"{len(reports)} reports")
    if isinstance(reports[0], Unsound):
        raise reports[0]
    return reports[0]


def differences(actual, expected_path, label="output"):
    """A unified diff of actual against the text of expected_path, or "" when
    they are the same, as `--expect FILE` shows it; line ends do not count."""
    with open(expected_path, "rb") as f:
        expected = decode(f.read())
    actual = actual.replace("\r\n", "\n")
    if actual == expected:
        return ""
    return "".join(difflib.unified_diff(expected.splitlines(True), actual.splitlines(True),
                                        expected_path, label))


def write_png(report, path, scale=8):
    """Draws report's pixels as a PNG, each an N by N block in its own colour."""
    from PIL import Image  # Debian's python3-pil

    if report.width == 0 or report.height == 0:
        raise ValueError(f"nothing to draw: the glyph is {report.width}x{report.height}")
    pixels = report.width * report.height * scale * scale
    if pixels > MAX_PICTURE_PIXELS:
        raise ValueError(f"a {report.width}x{report.height} glyph at scale {scale} is "
                         f"{pixels} pixels, past the {MAX_PICTURE_PIXELS} drawn at most")
    picture = Image.new("RGB", (report.width, report.height))
    picture.putdata([(r, g, b) for row in report.rows for (b, g, r) in row])
    save_whole(picture.resize((report.width * scale, report.height * scale), Image.NEAREST), path)


def save_whole(picture, path):
    """Saves a PIL image as a PNG at path, written whole under a name of its
    own first: no half-written picture under path."""
    folder = os.path.dirname(os.path.abspath(path))
    handle, partial = tempfile.mkstemp(prefix=".glyphdump-", suffix=".png", dir=folder)
    try:
        # mkstemp's 0600 is for the name of its own; the picture is the user's, as umask says.
        os.fchmod(handle, 0o666 & ~_umask())
        with os.fdopen(handle, "wb") as f:
            picture.save(f, format="PNG")
        os.replace(partial, path)
    except BaseException:
        os.remove(partial)
        raise


def _umask():
    """The process's umask, which reading sets: set back at once."""
    mask = os.umask(0o077)
    os.umask(mask)
    return mask


def first_difference(item, wanted):
    """The first line where a report (or error line) differs from the
    expected text, named as a reader of the report names it."""
    got, wanted = item.text.splitlines(), wanted.splitlines()
    height = item.height if isinstance(item, Report) else 0
    for index in range(max(len(got), len(wanted))):
        have = got[index] if index < len(got) else None
        want = wanted[index] if index < len(wanted) else None
        if have != want:
            return f"{_line_name(index, height)}: expected {quoted(want)}, found {quoted(have)}"
    return "the same text"


def _line_name(index, height):
    if index == 0:
        return "the size line" if height else "the error line"
    if index <= height:
        return f"dump {row_name(index - 1)}"
    if index <= 2 * height:
        return f"picture {row_name(index - 1 - height)}"
    return f"line {index + 1}"

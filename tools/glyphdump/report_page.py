"""make report's page: for each pair of architecture and firmware family a
cell with the verdict on what GlyphDump printed there (sound, differs, an
error line with its status, not run), how long the run took, the glyph as
drawn and, where it differs from the expected answer, the difference picture
and the first line that differs; a summary line above them all. The page is
one HTML file with its pictures beside it, written by a template whose every
value is escaped: a line of a log shows as text whatever it holds. Nothing
on it is loaded from elsewhere, so it works from file:// and as a CI
artifact."""

from dataclasses import dataclass
import html
import os
import string

from . import png_option, report
from .firmware import ARCHS, EXPECTED_ANSWER, FAMILIES, ROOT

SOUND, DIFFERS, ERROR_LINE, NOT_RUN = "sound", "differs", "error line", "not run"
VERDICTS = (SOUND, DIFFERS, ERROR_LINE, NOT_RUN)
TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "report_page.html")
EXPECTED_FOLDER = os.path.join(ROOT, "tests", "firmware", "expected")


@dataclass
class Cell:
    arch: str
    family: str
    verdict: str
    detail: str = ""        # size and colours, the status, the first difference, or why not run
    seconds: float = None   # how long the run took, where that is known
    source: str = ""        # where the text came from: a log, or this machine's boot
    glyph: str = None       # the glyph's PNG, a name in the page's folder
    diff: str = None        # the difference picture's, where the glyph differs
    drawn: str = ""         # the glyph's size and colours
    title: str = ""         # a log's own cell (no pair): its name
    stem: str = ""          # its pictures' names begin so; default: the pair's


def expected_answer(family, expect=None):
    """The expected file for a family: expect when given, else the family's own."""
    return expect or os.path.join(EXPECTED_FOLDER, EXPECTED_ANSWER[family])


def judge(cell, text, expected, folder, scale=6):
    """Fills cell's verdict from the console text a pair printed, against the
    expected file; draws its pictures into folder."""
    found = report.find(report.decode_text(text))
    if not found:
        cell.verdict, cell.detail = DIFFERS, "no GlyphDump report or error line found"
        return cell
    item = found[0]
    if isinstance(item, report.Unsound):
        cell.verdict, cell.detail = DIFFERS, f"unsound report: {item}"
        return cell
    with open(expected, "rb") as f:
        wanted = report.decode(f.read())
    stem = cell.stem or f"{cell.arch}-{cell.family}"
    if isinstance(item, report.Report) and item.width and item.height:
        cell.glyph = f"{stem}-glyph.png"
        report.write_png(item, os.path.join(folder, cell.glyph), scale)
        cell.drawn = item.summary()
    if item.text == wanted:
        is_report = isinstance(item, report.Report)
        cell.verdict = SOUND if is_report else ERROR_LINE
        cell.detail = item.summary() if is_report else item.text.strip()
        return cell
    cell.verdict, cell.detail = DIFFERS, report.first_difference(item, wanted)
    if cell.glyph:
        cell.diff = f"{stem}-diff.png"
        count = png_option.draw(item, os.path.join(folder, cell.diff), scale, expected)
        cell.detail = f"{png_option.differ_words(count, os.path.basename(expected))}; " \
                      f"{cell.detail}"
    return cell


class Html(str):
    """Markup already made: fill() puts it in as it is."""


def fill(template, **values):
    """template with each value escaped, but markup made by fill itself."""
    return Html(string.Template(template).substitute(
        {key: value if isinstance(value, Html) else html.escape(str(value))
         for key, value in values.items()}))


CELL = """<article class="cell $verdict_class" data-arch="$arch" data-family="$family"
 data-verdict="$verdict"><h3>$heading</h3><p class="verdict">$verdict</p>
<p class="detail">$detail</p>$pictures<p class="meta">$meta</p></article>
"""
PICTURE = """<figure><img src="$src" alt="$alt"><figcaption>$caption</figcaption></figure>"""
NO_PAIR = """<article class="cell none" data-arch="$arch" data-family="$family">
<h3>$heading</h3><p class="detail">no $family firmware for $arch</p></article>
"""


def cell_html(cell):
    pictures = [fill(PICTURE, src=cell.glyph, alt=f"the glyph as {cell.arch} on {cell.family} "
                     "drew it", caption=f"as drawn: {cell.drawn}")] if cell.glyph else []
    if cell.diff:
        pictures.append(fill(PICTURE, src=cell.diff, alt="found, expected and their difference",
                             caption="found, expected, difference"))
    meta = [f"{cell.seconds:.1f} s" if cell.seconds is not None else "time not known"]
    meta += [cell.source] if cell.source else []
    return fill(CELL, verdict_class=cell.verdict.replace(" ", "-"), arch=cell.arch,
                family=cell.family, verdict=cell.verdict, detail=cell.detail,
                heading=cell.title or f"{cell.arch} · {cell.family}",
                pictures=Html("".join(pictures)), meta=" · ".join(meta))


# The verdicts as the summary line counts them.
COUNTED = {SOUND: ("sound", "sound"), DIFFERS: ("differing", "differing"),
           ERROR_LINE: ("error line", "error lines"), NOT_RUN: ("not run", "not run")}


def summary(cells, others):
    counts = []
    for verdict in VERDICTS:
        count = sum(c.verdict == verdict for c in cells)
        counts.append(f"{count} {COUNTED[verdict][count != 1]}")
    extra = f"; {len(others)} other log{'s' if len(others) != 1 else ''}" if others else ""
    return f"{len(cells)} pairs: {', '.join(counts)}{extra}"


def write(folder, cells, others=(), notes=()):
    """Writes folder/index.html of cells (one per pair, a Cell each), others
    (a log's own cells, naming no pair), and notes (lines under the summary);
    returns its path."""
    by_pair = {(c.arch, c.family): c for c in cells}
    rows = []
    for arch in ARCHS:
        row = [cell_html(by_pair[(arch, family)]) if (arch, family) in by_pair else
               fill(NO_PAIR, arch=arch, family=family, heading=f"{arch} · {family}")
               for family in FAMILIES]
        rows.append(fill('<section class="arch"><h2>$arch</h2><div class="cells">$row</div>'
                         '</section>\n', arch=arch, row=Html("".join(row))))
    if others:
        rows.append(fill('<section class="arch"><h2>Other logs</h2><div class="cells">$row'
                         '</div></section>\n', row=Html("".join(cell_html(c) for c in others))))
    with open(TEMPLATE, encoding="utf-8") as f:
        page = fill(f.read(), summary=summary(cells, others),
                    notes=Html("".join(fill("<li>$note</li>", note=n) for n in notes)),
                    rows=Html("".join(rows)))
    # The pictures are written private first (report.save_whole); the page
    # is for anyone who may read its folder, as a CI artifact is.
    mask = os.umask(0)
    os.umask(mask)
    for name in os.listdir(folder):
        if name.endswith(".png"):
            os.chmod(os.path.join(folder, name), 0o666 & ~mask)
    path = os.path.join(folder, "index.html")
    with open(path, "w", encoding="utf-8") as f:
        f.write(page)
    return path

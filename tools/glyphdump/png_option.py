"""--png OUT and --scale N, as both tools take them, and what they promise:
a scale below 1 or above MAX_SCALE, or a folder for OUT that is not there, is
refused before any work, and a picture an earlier run left under OUT never stands for this run's."""

import os

# Pixels per glyph pixel at most: 8x19 at 256 is a picture of 2048x4864.
MAX_SCALE = 256


def add_arguments(parser, png_help):
    parser.add_argument("--png", metavar="OUT", help=png_help)
    parser.add_argument("--scale", type=int, default=8,
                        help=f"pixels per glyph pixel in --png, 1 to {MAX_SCALE} (default 8)")


def refusal(options):
    """What --png and --scale ask that cannot be done, or None."""
    if options.scale < 1:
        return "--scale must be at least 1"
    if options.scale > MAX_SCALE:
        return f"--scale must be at most {MAX_SCALE}"
    folder = os.path.dirname(os.path.abspath(options.png)) if options.png else None
    if folder and not os.path.isdir(folder):
        return f"--png: no folder {folder} to write into"
    return None


def remove_undrawn(options, drawn):
    """Removes the file --png names unless this run drew it (drawn holds
    what it drew)."""
    if options.png and options.png not in drawn and os.path.isfile(options.png):
        os.remove(options.png)


def expected_glyph(path):
    """The glyph an --expect file holds: its report, or None for an error
    line (a glyph of no pixels); a ValueError for a file that holds neither."""
    from . import report

    with open(path, "rb") as f:
        found = report.find(report.decode(f.read()))
    if len(found) != 1 or isinstance(found[0], report.Unsound):
        raise ValueError(f"the expected file {path} holds no one sound report or error line")
    return found[0] if isinstance(found[0], report.Report) else None


def draw(glyph, out, scale, expected=None):
    """Draws glyph (a report.Report) at out: the glyph alone when there is no
    expected file or it holds the same glyph, else the difference picture
    (diff_picture.py). Returns how many pixels differ, 0 for the glyph alone."""
    from . import diff_picture, report

    wanted = expected_glyph(expected) if expected else glyph
    if wanted is not None and wanted.text == glyph.text:
        report.write_png(glyph, out, scale)
        return 0
    if 0 in diff_picture.canvas_size(glyph, wanted):
        raise ValueError(f"nothing to draw: the glyph is {glyph.width}x{glyph.height}")
    drawn = diff_picture.draw(glyph, wanted, scale)
    report.save_whole(drawn.picture, out)
    return drawn.count


def pixels_differ(count):
    return f"{count} pixel{' differs' if count == 1 else 's differ'}"


def differ_words(count, expected):
    """What a tool's line says of a difference picture."""
    return f"{pixels_differ(count)} from {expected}"

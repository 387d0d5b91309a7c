"""The picture of a glyph that differs from the expected one: the found
glyph, the expected one and their difference side by side, on one canvas as
large as the larger of the two, so that a size mismatch shows as the part
one of them lacks. The differing pixels are magenta crossed by dark hatching,
which reads in greyscale too; a legend under the panels says what each mark
means and how many pixels differ."""

from dataclasses import dataclass

from PIL import Image, ImageDraw, ImageFont  # Debian's python3-pil

from .png_option import pixels_differ

# Marks, as RGB.
DIFFERS = (255, 0, 255)
HATCH = (40, 0, 40)
OUTSIDE = (200, 200, 200)     # beyond this glyph's own size, on the common canvas
SAME = (90, 90, 90)           # the difference panel's pixels that agree ...
SAME_DRAWN = (150, 150, 150)  # ... lighter where the glyph is drawn, so that it shows
PAPER, INK = (255, 255, 255), (0, 0, 0)
GAP, LINE = 12, 14            # between panels; one line of the default font


def pixel(glyph, x, y):
    """glyph's pixel (blue, green, red) at x, y, or None beyond its size; a
    glyph of None (an error line) has none."""
    if glyph is None or y >= glyph.height or x >= glyph.width:
        return None
    return glyph.rows[y][x]


def canvas_size(found, expected):
    sides = [(g.width, g.height) for g in (found, expected) if g is not None]
    return max(w for w, _ in sides), max(h for _, h in sides)


def differing(found, expected):
    """The (x, y) of every pixel that differs, on the common canvas: a pixel
    one glyph has and the other lacks differs too."""
    width, height = canvas_size(found, expected)
    return [(x, y) for y in range(height) for x in range(width)
            if pixel(found, x, y) != pixel(expected, x, y)]


def _hatch(draw, left, top, scale):
    """Magenta crossed by dark diagonals four pixels apart, outlined where
    the block is large enough to hold it."""
    draw.rectangle([left, top, left + scale - 1, top + scale - 1], fill=DIFFERS)
    draw.point([(left + dx, top + dy) for dy in range(scale) for dx in range(scale)
                if (dx + dy) % 4 == 3], fill=HATCH)
    if scale >= 6:
        draw.rectangle([left, top, left + scale - 1, top + scale - 1], outline=HATCH)


def _panel(draw, left, top, scale, size, colour_at):
    """One panel: colour_at(x, y) gives each block's colour, or "hatch"."""
    for y in range(size[1]):
        for x in range(size[0]):
            colour = colour_at(x, y)
            x0, y0 = left + x * scale, top + y * scale
            if colour == "hatch":
                _hatch(draw, x0, y0, scale)
            else:
                draw.rectangle([x0, y0, x0 + scale - 1, y0 + scale - 1], fill=colour)


def _as_rgb(value):
    return OUTSIDE if value is None else (value[2], value[1], value[0])


def _name(glyph):
    return f"{glyph.width}x{glyph.height}" if glyph is not None else "no glyph"


@dataclass
class Drawn:
    picture: object           # a PIL image
    count: int                # how many pixels differ
    panels: list              # each panel's top left corner: found, expected, difference


def draw(found, expected, scale=8):
    """The picture of found against expected, each a report.Report or None
    for an error line (a Drawn)."""
    font = ImageFont.load_default()
    size = canvas_size(found, expected)
    marked = set(differing(found, expected))
    side_w, side_h = size[0] * scale, size[1] * scale
    titles = [f"found {_name(found)}", f"expected {_name(expected)}", "difference"]
    legend = [("hatch", pixels_differ(len(marked))),
              (SAME_DRAWN, "the same in both, drawn"),
              (SAME, "the same in both, not drawn"), (OUTSIDE, "beyond the glyph's size")]
    column = max([side_w] + [int(font.getlength(t)) for t in titles])
    legend_w = max(LINE + 6 + int(font.getlength(text)) for _, text in legend)
    width = max(3 * column + 4 * GAP, legend_w + 2 * GAP)
    height = GAP + LINE + side_h + GAP + len(legend) * (LINE + 4) + GAP
    picture = Image.new("RGB", (width, height), PAPER)
    pen = ImageDraw.Draw(picture)
    panels = [lambda x, y: _as_rgb(pixel(found, x, y)),
              lambda x, y: _as_rgb(pixel(expected, x, y)),
              lambda x, y: "hatch" if (x, y) in marked else
              SAME_DRAWN if (pixel(found, x, y) or (0,))[0] else SAME]
    corners = [(GAP + index * (column + GAP), GAP + LINE) for index in range(3)]
    for (left, _), title, colour_at in zip(corners, titles, panels):
        pen.text((left, GAP), title, fill=INK, font=font)
        _panel(pen, left, GAP + LINE, scale, size, colour_at)
        pen.rectangle([left - 1, GAP + LINE - 1, left + side_w, GAP + LINE + side_h], outline=INK)
    top = GAP + LINE + side_h + GAP
    for mark, text in legend:
        if mark == "hatch":
            _hatch(pen, GAP, top, LINE - 2)
        else:
            pen.rectangle([GAP, top, GAP + LINE - 3, top + LINE - 3], fill=mark, outline=INK)
        pen.text((GAP + LINE + 6, top), text, fill=INK, font=font)
        top += LINE + 4
    return Drawn(picture, len(marked), corners)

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

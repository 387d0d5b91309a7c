#!/usr/bin/python3
"""Writes the replay images' table (ReplayAnswers.h) from the firmware
families' expected answers: usage generate_replay.py HEADER EXPECTED...

For each answer, the text of every OutputString call GlyphDump makes when it
prints that answer, in order: the size line, each dump byte, each three-space
gap and each line end, each picture cell; an error line is one call. A text
longer than Print's buffer would reach the console in pieces cut at the
buffer's end, and is cut so here too. The host test ReplayTest holds these
writes against GlyphDump's own on the fake firmware.

The header also carries each report's glyph as the font service drew it,
read back from the dump, for that test; the images never refer to it."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from glyphdump import report  # noqa: E402

# Print's buffer (kFormatBufferChars in uefi/FormatWriter.h).
PRINT_BUFFER_CHARS = 128


def report_writes(glyph):
    """Each Print call of the report of glyph (a report.Report), as
    PrintGlyphReport makes them."""
    writes = [f"This is [{glyph.width}]x[{glyph.height}]\r\n"]
    for row in glyph.rows:
        for channel in range(3):
            if channel:
                writes.append("   ")
            writes += [f"{pixel[channel]:02X}" for pixel in row]
        writes.append("\r\n")
    for row in glyph.rows:
        writes += ["*" if pixel[0] else " " for pixel in row]
        writes.append("\r\n")
    return writes


def writes_of(path):
    """The OutputString texts that print the answer in path, and its glyph
    (None for an error line). Exits on a file that is not one report or one
    error line, or whose text these writes would not make."""
    with open(path, encoding="ascii", newline="") as f:
        text = f.read()
    found = report.find(text)
    if len(found) != 1 or isinstance(found[0], report.Unsound):
        sys.exit(f"{path}: not one sound report or error line: {found}")
    answer = found[0]
    glyph = answer if isinstance(answer, report.Report) else None
    calls = report_writes(glyph) if glyph else [answer.text.replace("\n", "\r\n")]
    if "".join(calls) != text.replace("\n", "\r\n"):
        sys.exit(f"{path}: holds more than its {'report' if glyph else 'error line'}")
    writes = []
    for call in calls:
        writes += [call[at:at + PRINT_BUFFER_CHARS]
                   for at in range(0, len(call), PRINT_BUFFER_CHARS)]
    return writes, glyph


def cxx_text(text):
    return 'u"' + text.replace("\\", "\\\\").replace('"', '\\"').replace(
        "\r", "\\r").replace("\n", "\\n") + '"'


def main(header, *paths):
    out = ["// Generated from tests/firmware/expected/ by tests/bench/generate_replay.py.",
           "// Do not edit: change the expected answers.",
           "#pragma once", "", '#include "uefi/Uefi.h"', "",
           "// An expected answer as GlyphDump writes it: the I-th OutputString call's",
           "// text is Pieces[Writes[I]]. Each distinct text is held once.",
           "struct REPLAY_ANSWER {",
           "  const char *File;  // its name in tests/firmware/expected/",
           "  const CHAR16 *const *Pieces;",
           "  const UINT16 *Writes;",
           "  UINTN Count;",
           "};", "",
           "// A report's glyph, as the font service drew it.",
           "struct REPLAY_GLYPH {",
           "  const char *File;",
           "  UINT16 Width;",
           "  UINT16 Height;",
           "  const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Pixels;  // Width times Height of them",
           "};", ""]
    answers, glyphs = [], []
    for index, path in enumerate(paths):
        name = os.path.basename(path)
        writes, glyph = writes_of(path)
        number = {piece: at for at, piece in enumerate(dict.fromkeys(writes))}
        pieces = list(number)
        if len(pieces) > 0x10000:
            sys.exit(f"{path}: more distinct writes than a UINT16 numbers")
        out.append(f"inline const CHAR16 *const kReplayPieces{index}[] = {{" +
                   ", ".join(map(cxx_text, pieces)) + "};")
        out.append(f"inline const UINT16 kReplayWrites{index}[] = {{" +
                   ", ".join(str(number[w]) for w in writes) + "};")
        answers.append(f'    {{"{name}", kReplayPieces{index}, kReplayWrites{index}, '
                       f"{len(writes)}}},")
        if glyph:
            cells = ", ".join("{%d, %d, %d, 0}" % p for row in glyph.rows for p in row)
            out.append(f"inline const EFI_GRAPHICS_OUTPUT_BLT_PIXEL kReplayPixels{index}[] = "
                       f"{{{cells}}};")
            glyphs.append(f'    {{"{name}", {glyph.width}, {glyph.height}, '
                          f"kReplayPixels{index}}},")
    out += ["", "inline constexpr REPLAY_ANSWER kReplayAnswers[] = {", *answers, "};", "",
            "inline constexpr REPLAY_GLYPH kReplayGlyphs[] = {", *glyphs, "};", ""]
    with open(header, "w", encoding="utf-8") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main(*sys.argv[1:])

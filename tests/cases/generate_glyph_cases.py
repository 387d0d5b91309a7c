#!/usr/bin/python3
"""Writes glyph_cases.json as a C++ header (GlyphCases.h) for the firmware test
driver and the host tests: usage generate_glyph_cases.py JSON HEADER."""

import json
import sys


def cxx_text(text):
    return 'u"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\r\\n") + '"'


def main(source, header):
    with open(source, encoding="utf-8") as f:
        cases = json.load(f)["cases"]
    out = ["// Generated from tests/cases/glyph_cases.json by generate_glyph_cases.py.",
           "// Do not edit: change the JSON file.",
           "#pragma once", "", '#include "uefi/Uefi.h"', "",
           "struct GLYPH_CASE {",
           "  const CHAR16 *Name;",
           "  EFI_STATUS Status;",
           "  bool GivesImage;",
           "  UINT16 Width;",
           "  UINT16 Height;",
           "  const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Pixels;  // Width times Height of them",
           "  const CHAR16 *Text;                          // what GlyphDump prints",
           "};", ""]
    rows = []
    for index, case in enumerate(cases):
        gives = case["width"] is not None
        pixels = case.get("pixels") or []
        if gives and len(pixels) != case["width"] * case["height"]:
            sys.exit(f"{source}: case {case['name']} has {len(pixels)} pixels")
        name = "nullptr"
        if pixels:
            name = f"kGlyphCasePixels{index}"
            cells = ", ".join("{%d, %d, %d, 0}" % tuple(p) for p in pixels)
            out.append(f"inline const EFI_GRAPHICS_OUTPUT_BLT_PIXEL {name}[] = {{{cells}}};")
        rows.append(f"    {{u\"{case['name']}\", {case['status']}, {'true' if gives else 'false'}, "
                    f"{case['width'] or 0}, {case.get('height') or 0}, {name}, "
                    f"{cxx_text(case['text'])}}},")
    out += ["", "inline const GLYPH_CASE kGlyphCases[] = {"] + rows + ["};", ""]
    with open(header, "w", encoding="utf-8") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main(*sys.argv[1:])

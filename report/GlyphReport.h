// The glyph report: size line, blue/green/red dump per row, asterisk picture.
#pragma once

#include "uefi/Uefi.h"

// Writes the whole report of Image through Print. Image->Image.Bitmap holds
// Width times Height pixels, row-major, top row first. Only reads the image.
VOID PrintGlyphReport(const EFI_IMAGE_OUTPUT *Image);

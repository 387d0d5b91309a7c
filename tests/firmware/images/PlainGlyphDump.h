// GlyphDump's job written plainly, with no formatting engine: make bench's
// reference for what a lean program costs (never shipped).
#pragma once

#include "uefi/Uefi.h"

// The entry routine: GlyphDump's calls to the firmware and its text, written
// one OutputString per item as GlyphDump writes them; returns 0 on every path.
int PlainGlyphDumpMain(int Argc, CHAR16 **Argv);

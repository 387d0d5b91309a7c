// GlyphDump: shows how the platform's HII font service draws "Z".
#pragma once

#include "uefi/Uefi.h"

// The entry routine, called by the program start-up. The arguments are
// accepted and ignored; returns 0 on every path.
int GlyphDumpMain(int Argc, CHAR16 **Argv);

// The program start-up: prepares the runtime's console streams, runs the
// program's entry routine and releases them again.
#pragma once

#include "Uefi.h"

// The console streams as the runtime sees them while the program runs.
struct STANDARD_STREAMS {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Err;
};

extern STANDARD_STREAMS gStandardStreams;

// Calls GlyphDumpMain with Argc and Argv and returns its value unchanged.
INTN ProgramStartup(UINTN Argc, CHAR16 **Argv);

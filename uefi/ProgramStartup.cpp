#include "ProgramStartup.h"

#include "../app/GlyphDump.h"
#include "BootServicesTable.h"

STANDARD_STREAMS gStandardStreams;

INTN ProgramStartup(UINTN Argc, CHAR16 **Argv) {
  gStandardStreams = STANDARD_STREAMS{gST->ConIn, gST->ConOut, gST->StdErr};
  const INTN Result = GlyphDumpMain(int(Argc), Argv);
  gStandardStreams = STANDARD_STREAMS{};
  return Result;
}

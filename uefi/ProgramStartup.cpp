/*
 * Publishes the console streams in gStandardStreams while ShellAppMain runs, then clears them and
 * passes its result back.
 */
#include "uefi/ProgramStartup.h"

#include "uefi/BootServicesTable.h"

STANDARD_STREAMS gStandardStreams;

INTN ProgramStartup(UINTN Argc, CHAR16 **Argv) {
  gStandardStreams = STANDARD_STREAMS{gST->ConIn, gST->ConOut, gST->StdErr};
  const INTN Result = ShellAppMain(int(Argc), Argv);
  gStandardStreams = STANDARD_STREAMS{};
  return Result;
}

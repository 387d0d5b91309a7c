// The program start-up: prepares the runtime's console streams, runs the
// program's entry routine and releases them again.
#pragma once

#include "uefi/Uefi.h"

// The console streams as a C-style runtime sees them while the program runs:
// standard input, output and error opened on the console before the entry
// routine and closed after it, as a shell application's start-up provides. A
// program that writes only through Print never reads them.
struct STANDARD_STREAMS {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Err;
};
extern STANDARD_STREAMS gStandardStreams;

// The program's entry routine. The layer calls it and never defines it: a
// program binds its own routine in one line, SHELL_APP_MAIN(MyMain).
int ShellAppMain(int Argc, CHAR16 **Argv);
#define SHELL_APP_MAIN(Function) \
  int ShellAppMain(int Argc, CHAR16 **Argv) { return Function(Argc, Argv); }

// Calls ShellAppMain with Argc and Argv and returns its value unchanged.
INTN ProgramStartup(UINTN Argc, CHAR16 **Argv);

// A UEFI Shell application's start: the image entry, the library constructor,
// the shell entry and the program start-up (ShellApplication.cpp, in the order
// the firmware calls them), ending in the program's own entry routine.
#pragma once

#include "uefi/Uefi.h"

// The program's entry routine. The layer calls it and never defines it: a
// program binds its own routine in one line, SHELL_APP_MAIN(MyMain).
int ShellAppMain(int Argc, CHAR16 **Argv);
#define SHELL_APP_MAIN(Function) \
  int ShellAppMain(int Argc, CHAR16 **Argv) { return Function(Argc, Argv); }

// The image entry, named in the link as the PE entry.
extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable);

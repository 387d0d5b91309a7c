#include "uefi/ShellApplication.h"

#include "uefi/BootServices.h"

namespace {

EFI_STATUS ConstructLibraries(EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS ShellCEntry(EFI_HANDLE ImageHandle);
INTN ProgramStartup(UINTN Argc, CHAR16 **Argv);

}  // namespace

// Records the tables, runs the library constructor and, when it succeeds, the
// shell entry, whose status the image returns. No library of the layer holds
// anything to release, so no destructor runs after it.
extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable) {
  RecordTables(ImageHandle, SystemTable);
  const EFI_STATUS Status = ConstructLibraries(SystemTable);
  if (Status != EFI_SUCCESS) return Status;
  return ShellCEntry(ImageHandle);
}

namespace {

// Everything after the image entry calls through the boot services and the
// console: a system table without them ends the start here with
// EFI_UNSUPPORTED.
EFI_STATUS ConstructLibraries(EFI_SYSTEM_TABLE *SystemTable) {
  return TablesAreUsable(SystemTable) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// Takes the argument list the shell attached to the image handle, from the
// shell parameters protocol or else the older shell interface, and returns the
// program's value as the image's status. With neither on the handle the
// program never runs: EFI_UNSUPPORTED.
EFI_STATUS ShellCEntry(EFI_HANDLE ImageHandle) {
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters;
  if (OpenProtocol(ImageHandle, &Parameters) == EFI_SUCCESS) {
    return EFI_STATUS(ProgramStartup(Parameters->Argc, Parameters->Argv));
  }
  EFI_SHELL_INTERFACE *Shell;
  if (OpenProtocol(ImageHandle, &Shell) == EFI_SUCCESS) {
    return EFI_STATUS(ProgramStartup(Shell->Argc, Shell->Argv));
  }
  return EFI_UNSUPPORTED;
}

// Calls ShellAppMain with Argc and Argv and returns the program's value
// unchanged. The program reaches the console through the recorded tables.
INTN ProgramStartup(UINTN Argc, CHAR16 **Argv) { return ShellAppMain(int(Argc), Argv); }

}  // namespace

/*
 * Looks for the argument list on the image handle under two protocols in turn and starts the
 * program with the first one found.
 */
#include "uefi/ShellEntry.h"

#include "uefi/ProgramStartup.h"
#include "uefi/Protocols.h"

EFI_STATUS ShellCEntry(EFI_HANDLE ImageHandle) {
  if (auto *Parameters =
          OpenOnImage<EFI_SHELL_PARAMETERS_PROTOCOL>(ImageHandle, gEfiShellParametersProtocolGuid)) {
    // A negative program value sets the error bit: -1 becomes all ones.
    return EFI_STATUS(ProgramStartup(Parameters->Argc, Parameters->Argv));
  }
  if (auto *Shell = OpenOnImage<EFI_SHELL_INTERFACE>(ImageHandle, gEfiShellInterfaceGuid)) {
    return EFI_STATUS(ProgramStartup(Shell->Argc, Shell->Argv));
  }
  return EFI_UNSUPPORTED;
}

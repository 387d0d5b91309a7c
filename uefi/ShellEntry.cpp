#include "ShellEntry.h"

#include "BootServicesTable.h"
#include "ProgramStartup.h"

namespace {

template <typename PROTOCOL>
PROTOCOL *OpenOnImage(EFI_HANDLE ImageHandle, const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  const EFI_STATUS Status = gBS->OpenProtocol(ImageHandle, &Guid, &Interface, ImageHandle,
                                              nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  return Status == EFI_SUCCESS ? static_cast<PROTOCOL *>(Interface) : nullptr;
}

}  // namespace

EFI_STATUS ShellCEntry(EFI_HANDLE ImageHandle) {
  if (auto *Parameters =
          OpenOnImage<EFI_SHELL_PARAMETERS_PROTOCOL>(ImageHandle, gEfiShellParametersProtocolGuid)) {
    return EFI_STATUS(ProgramStartup(Parameters->Argc, Parameters->Argv));
  }
  if (auto *Shell = OpenOnImage<EFI_SHELL_INTERFACE>(ImageHandle, gEfiShellInterfaceGuid)) {
    return EFI_STATUS(ProgramStartup(Shell->Argc, Shell->Argv));
  }
  return EFI_UNSUPPORTED;
}

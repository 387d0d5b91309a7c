// Starts GlyphDump.efi from its own volume with LoadImage and StartImage, the
// way a boot manager or another tool would, and prints what it returned:
// once with no shell protocol on the child's handle, once with only the older
// shell interface installed there.
#include "tools/images/VolumeFiles.h"
#include "uefi/BootServicesTable.h"
#include "uefi/Print.h"

namespace {

CHAR16 gChildArgument[] = u"GlyphDump.efi";
CHAR16 *gChildArgv[] = {gChildArgument, nullptr};

// Loads and starts the child; returns what it returned, or why it could not run.
EFI_STATUS StartChild(EFI_DEVICE_PATH_PROTOCOL *Path, bool WithOldShell, bool *Loaded) {
  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status =
      Service<EFI_IMAGE_LOAD>(gBS->LoadImage)(0, gImageHandle, Path, nullptr, 0, &Child);
  *Loaded = Status == EFI_SUCCESS;
  if (!*Loaded) return Status;

  EFI_SHELL_INTERFACE Shell = {Child,   nullptr, gChildArgv, 1,       nullptr, 0,
                               nullptr, nullptr, nullptr,    nullptr, 0};
  if (WithOldShell) {
    Status = Service<EFI_INSTALL_PROTOCOL_INTERFACE>(gBS->InstallProtocolInterface)(
        &Child, &gEfiShellInterfaceGuid, EFI_NATIVE_INTERFACE, &Shell);
    if (Status != EFI_SUCCESS) {
      Service<EFI_IMAGE_UNLOAD>(gBS->UnloadImage)(Child);
      *Loaded = false;
      return Status;
    }
  }
  Status = Service<EFI_IMAGE_START>(gBS->StartImage)(Child, nullptr, nullptr);
  // The application is unloaded when it returns; our protocol keeps the
  // handle until it is taken away.
  if (WithOldShell)
    Service<EFI_UNINSTALL_PROTOCOL_INTERFACE>(gBS->UninstallProtocolInterface)(
        Child, &gEfiShellInterfaceGuid, &Shell);
  return Status;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI LauncherEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RecordTables(ImageHandle, SystemTable);
  EFI_DEVICE_PATH_PROTOCOL *Path = PathOnOwnVolume(u"\\GlyphDump.efi");
  if (Path == nullptr) {
    Print(u"Launcher: cannot name the child's path\n");
    return EFI_NOT_FOUND;
  }
  bool Loaded;
  EFI_STATUS Status = StartChild(Path, false, &Loaded);
  Print(Loaded ? u"Without a shell protocol the image returned [%r]\n"
               : u"Without a shell protocol the image did not load [%r]\n",
        Status);
  Status = StartChild(Path, true, &Loaded);
  Print(Loaded ? u"With only the older shell interface the image returned [%r]\n"
               : u"With only the older shell interface the image did not load [%r]\n",
        Status);
  gBS->FreePool(Path);
  return EFI_SUCCESS;
}

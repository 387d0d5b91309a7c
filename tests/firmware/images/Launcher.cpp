// Starts GlyphDump.efi from its own volume with LoadImage and StartImage, the
// way a boot manager or another tool would, and prints what it returned:
// once with no shell protocol on the child's handle, once with only the older
// shell interface installed there.
#include "tests/firmware/images/TestUefi.h"
#include "uefi/BootServicesTable.h"
#include "uefi/Print.h"

namespace {

const CHAR16 kChildName[] = u"\\GlyphDump.efi";

UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return UINTN(Node->Length[0]) | UINTN(Node->Length[1]) << 8;
}

// The device path of the volume this image came from, with the child's file
// path node in place of its end node. Allocated from the pool.
EFI_DEVICE_PATH_PROTOCOL *ChildPath() {
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Volume = nullptr;
  if (Service<EFI_HANDLE_PROTOCOL>(gBS->HandleProtocol)(gImageHandle, &gEfiLoadedImageProtocolGuid,
                                                        reinterpret_cast<VOID **>(&Self)) !=
          EFI_SUCCESS ||
      Service<EFI_HANDLE_PROTOCOL>(gBS->HandleProtocol)(
          Self->DeviceHandle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Volume)) !=
          EFI_SUCCESS) {
    return nullptr;
  }
  UINTN VolumeSize = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Volume; Node->Type != END_DEVICE_PATH_TYPE;
       Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
           reinterpret_cast<const UINT8 *>(Node) + NodeLength(Node))) {
    VolumeSize += NodeLength(Node);
  }
  const UINTN FileNodeSize = sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(kChildName);
  UINT8 *Path = nullptr;
  if (gBS->AllocatePool(EfiLoaderData, VolumeSize + FileNodeSize + sizeof(EFI_DEVICE_PATH_PROTOCOL),
                        reinterpret_cast<VOID **>(&Path)) != EFI_SUCCESS) {
    return nullptr;
  }
  const auto *From = reinterpret_cast<const UINT8 *>(Volume);
  for (UINTN Index = 0; Index < VolumeSize; ++Index) Path[Index] = From[Index];

  auto *File = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path + VolumeSize);
  *File = {
      MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {UINT8(FileNodeSize & 0xFF), UINT8(FileNodeSize >> 8)}};
  const auto *Name = reinterpret_cast<const UINT8 *>(kChildName);
  for (UINTN Index = 0; Index < sizeof(kChildName); ++Index) {
    Path[VolumeSize + sizeof(EFI_DEVICE_PATH_PROTOCOL) + Index] = Name[Index];
  }
  auto *End = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path + VolumeSize + FileNodeSize);
  *End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
}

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
  EFI_DEVICE_PATH_PROTOCOL *Path = ChildPath();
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

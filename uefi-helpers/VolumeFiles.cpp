#include "uefi-helpers/VolumeFiles.h"

#include "uefi-helpers/Text.h"
#include "uefi/BootServices.h"

namespace {

UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return UINTN(Node->Length[0]) | UINTN(Node->Length[1]) << 8;
}


// PROTOCOL on the volume this image was loaded from.
template <typename PROTOCOL>
EFI_STATUS OpenOnOwnVolume(PROTOCOL **Interface) {
  EFI_LOADED_IMAGE_PROTOCOL *Self;
  const EFI_STATUS Status = OpenProtocol(gImageHandle, &Self);
  if (Status != EFI_SUCCESS) {
    *Interface = nullptr;
    return Status;
  }
  return OpenProtocol(Self->DeviceHandle, Interface);
}

// The device path of Name (such as u"\\GlyphDump.efi") on this image's own
// volume, from the pool; nullptr when the volume cannot be named.
EFI_DEVICE_PATH_PROTOCOL *PathOnOwnVolume(const CHAR16 *Name) {
  EFI_DEVICE_PATH_PROTOCOL *VolumePath;
  if (OpenOnOwnVolume(&VolumePath) != EFI_SUCCESS) return nullptr;
  UINTN VolumeSize = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = VolumePath; Node->Type != END_DEVICE_PATH_TYPE;
       Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
           reinterpret_cast<const UINT8 *>(Node) + NodeLength(Node))) {
    VolumeSize += NodeLength(Node);
  }
  const UINTN NameSize = NameBytes(Name);
  const UINTN FileNodeSize = sizeof(EFI_DEVICE_PATH_PROTOCOL) + NameSize;
  VOID *Block = nullptr;
  if (gBS->AllocatePool(EfiLoaderData,
                        VolumeSize + FileNodeSize + sizeof(EFI_DEVICE_PATH_PROTOCOL),
                        &Block) != EFI_SUCCESS) {
    return nullptr;
  }
  auto *Path = static_cast<UINT8 *>(Block);
  const auto *From = reinterpret_cast<const UINT8 *>(VolumePath);
  for (UINTN Index = 0; Index < VolumeSize; ++Index) Path[Index] = From[Index];

  auto *File = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path + VolumeSize);
  *File = {MEDIA_DEVICE_PATH,
           MEDIA_FILEPATH_DP,
           {UINT8(FileNodeSize & 0xFF), UINT8(FileNodeSize >> 8)}};
  const auto *NameBytesAt = reinterpret_cast<const UINT8 *>(Name);
  for (UINTN Index = 0; Index < NameSize; ++Index) {
    Path[VolumeSize + sizeof(EFI_DEVICE_PATH_PROTOCOL) + Index] = NameBytesAt[Index];
  }
  auto *End = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path + VolumeSize + FileNodeSize);
  *End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
}

}  // namespace

EFI_STATUS OpenOwnVolume(EFI_FILE_PROTOCOL **Root) {
  *Root = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem;
  const EFI_STATUS Status = OpenOnOwnVolume(&FileSystem);
  if (Status != EFI_SUCCESS) return Status;
  return FileSystem->OpenVolume(FileSystem, Root);
}

EFI_STATUS ReadFromOwnVolume(const CHAR16 *Name, UINTN Limit, UINT8 **Data, UINTN *Size) {
  *Data = nullptr;
  *Size = 0;
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS Status = OpenOwnVolume(&Root);
  if (Status != EFI_SUCCESS) return Status;
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0);
  Root->Close(Root);
  if (Status != EFI_SUCCESS) return Status;

  VOID *Buffer = nullptr;
  Status = gBS->AllocatePool(EfiLoaderData, Limit, &Buffer);
  if (Status == EFI_SUCCESS) {
    *Data = static_cast<UINT8 *>(Buffer);
    // Read until the file ends; a file that fills the whole buffer is too large.
    for (;;) {
      UINTN Chunk = Limit - *Size;
      Status = File->Read(File, &Chunk, *Data + *Size);
      if (Status != EFI_SUCCESS || Chunk == 0) break;
      *Size += Chunk;
      if (*Size == Limit) {
        Status = EFI_BUFFER_TOO_SMALL;
        break;
      }
    }
    if (Status != EFI_SUCCESS) {
      gBS->FreePool(*Data);
      *Data = nullptr;
      *Size = 0;
    }
  }
  File->Close(File);
  return Status;
}

EFI_STATUS LoadFromOwnVolume(const CHAR16 *Name, EFI_HANDLE *Child) {
  *Child = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Path = PathOnOwnVolume(Name);
  if (Path == nullptr) return EFI_NOT_FOUND;
  const EFI_STATUS Status =
      gBS->LoadImage(0, gImageHandle, Path, nullptr, 0, Child);
  gBS->FreePool(Path);
  return Status;
}

EFI_STATUS StartWithProtocol(EFI_HANDLE Child, const EFI_GUID *Guid, VOID *Interface,
                             bool *Started) {
  *Started = false;
  if (Guid != nullptr) {
    const EFI_STATUS Status =
        gBS->InstallProtocolInterface(&Child, Guid, EFI_NATIVE_INTERFACE, Interface);
    if (Status != EFI_SUCCESS) {
      gBS->UnloadImage(Child);
      return Status;
    }
  }
  *Started = true;
  const EFI_STATUS Status = gBS->StartImage(Child, nullptr, nullptr);
  // The application is unloaded when it returns; our protocol keeps the
  // handle until it is taken away.
  if (Guid != nullptr) {
    gBS->UninstallProtocolInterface(Child, Guid, Interface);
  }
  return Status;
}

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

// The device path of Path on this image's own volume, from the pool: the
// volume's nodes, a file path node holding Path from the root, the end node.
// nullptr when the volume cannot be named, the name does not fit a node's
// 16-bit length, or the pool is out.
EFI_DEVICE_PATH_PROTOCOL *PathOnOwnVolume(const CHAR16 *Path) {
  EFI_DEVICE_PATH_PROTOCOL *VolumePath;
  if (OpenOnOwnVolume(&VolumePath) != EFI_SUCCESS) return nullptr;
  UINTN VolumeSize = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = VolumePath; Node->Type != END_DEVICE_PATH_TYPE;
       Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
           reinterpret_cast<const UINT8 *>(Node) + NodeLength(Node))) {
    VolumeSize += NodeLength(Node);
  }
  // The node holds a backslash and the rest of the path, whether the path
  // came with its backslash or not.
  const CHAR16 *Rest = Path[0] == u'\\' ? Path + 1 : Path;
  const UINTN RestSize = NameBytes(Rest);
  const UINTN FileNodeSize = sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(CHAR16) + RestSize;
  if (FileNodeSize > 0xFFFF) return nullptr;
  VOID *Block = nullptr;
  if (gBS->AllocatePool(EfiLoaderData,
                        VolumeSize + FileNodeSize + sizeof(EFI_DEVICE_PATH_PROTOCOL),
                        &Block) != EFI_SUCCESS) {
    return nullptr;
  }
  // Byte by byte: the volume's nodes may leave the name at an odd address.
  auto *Bytes = static_cast<UINT8 *>(Block);
  const auto *From = reinterpret_cast<const UINT8 *>(VolumePath);
  for (UINTN Index = 0; Index < VolumeSize; ++Index) Bytes[Index] = From[Index];

  auto *File = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes + VolumeSize);
  *File = {MEDIA_DEVICE_PATH,
           MEDIA_FILEPATH_DP,
           {UINT8(FileNodeSize & 0xFF), UINT8(FileNodeSize >> 8)}};
  UINT8 *Name = Bytes + VolumeSize + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  Name[0] = UINT8(u'\\');  // UCS-2, little-endian as UEFI is
  Name[1] = 0;
  const auto *RestBytes = reinterpret_cast<const UINT8 *>(Rest);
  for (UINTN Index = 0; Index < RestSize; ++Index) Name[sizeof(CHAR16) + Index] = RestBytes[Index];
  auto *End = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes + VolumeSize + FileNodeSize);
  *End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes);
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
    // Read until the file ends. Once the buffer is full, one byte more tells
    // a file of exactly Limit bytes from a larger one.
    for (;;) {
      const bool Full = *Size == Limit;
      UINT8 Beyond;
      UINTN Chunk = Full ? 1 : Limit - *Size;
      Status = File->Read(File, &Chunk, Full ? &Beyond : *Data + *Size);
      if (Status != EFI_SUCCESS || Chunk == 0) break;
      if (Full) {
        Status = EFI_BUFFER_TOO_SMALL;
        break;
      }
      *Size += Chunk;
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

EFI_STATUS LoadFromOwnVolume(const CHAR16 *Path, EFI_HANDLE *Child) {
  *Child = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = PathOnOwnVolume(Path);
  if (DevicePath == nullptr) return EFI_NOT_FOUND;
  const EFI_STATUS Status = gBS->LoadImage(0, gImageHandle, DevicePath, nullptr, 0, Child);
  gBS->FreePool(DevicePath);
  // An image Secure Boot refuses is loaded all the same on some firmware
  // (U-Boot; edk2 gives no handle), as the refusal's status allows: it
  // would stay loaded, unstartable, until the machine resets.
  if (Status != EFI_SUCCESS) {
    if (Status == EFI_SECURITY_VIOLATION && *Child != nullptr) gBS->UnloadImage(*Child);
    *Child = nullptr;
  }
  return Status;
}

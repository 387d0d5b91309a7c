// The firmware's tables as the image entry recorded them, and typed protocol
// lookups through them: each protocol type names its own GUID, so a caller
// never casts and never pairs a type with the wrong GUID.
#pragma once

#include "uefi/Uefi.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;

// Records the image handle and the tables; every image entry does this first.
VOID RecordTables(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Whether SystemTable has what every call after the image entry goes through:
// the boot services and the console. Without them the first call would fault.
inline bool TablesAreUsable(const EFI_SYSTEM_TABLE *SystemTable) {
  return SystemTable != nullptr && SystemTable->BootServices != nullptr &&
         SystemTable->ConOut != nullptr;
}

// LocateProtocol for PROTOCOL::Guid. *Interface is what the firmware stored,
// nullptr when it stored nothing; the status is the firmware's as it came.
template <typename PROTOCOL>
EFI_STATUS LocateProtocol(PROTOCOL **Interface) {
  VOID *Found = nullptr;
  const EFI_STATUS Status = gBS->LocateProtocol(&PROTOCOL::Guid, nullptr, &Found);
  *Interface = static_cast<PROTOCOL *>(Found);
  return Status;
}

// PROTOCOL on Handle, opened for this image to read (no exclusive use). On
// any failure *Interface is nullptr.
template <typename PROTOCOL>
EFI_STATUS OpenProtocol(EFI_HANDLE Handle, PROTOCOL **Interface) {
  VOID *Found = nullptr;
  const EFI_STATUS Status = gBS->OpenProtocol(Handle, &PROTOCOL::Guid, &Found, gImageHandle,
                                              nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  *Interface = Status == EFI_SUCCESS ? static_cast<PROTOCOL *>(Found) : nullptr;
  return Status;
}

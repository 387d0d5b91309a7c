// Typed access to protocol interfaces, so that callers never cast.
#pragma once

#include "uefi/BootServicesTable.h"

// The interface of Guid on ImageHandle, or nullptr when the handle has none.
template <typename PROTOCOL>
PROTOCOL *OpenOnImage(EFI_HANDLE ImageHandle, const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  const EFI_STATUS Status = gBS->OpenProtocol(ImageHandle, &Guid, &Interface, ImageHandle,
                                              nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  return Status == EFI_SUCCESS ? static_cast<PROTOCOL *>(Interface) : nullptr;
}

// LocateProtocol for Guid, storing the interface in *Interface; returns the
// firmware's status as it came.
template <typename PROTOCOL>
EFI_STATUS LocateProtocol(const EFI_GUID &Guid, PROTOCOL **Interface) {
  VOID *Found = nullptr;
  const EFI_STATUS Status = gBS->LocateProtocol(&Guid, nullptr, &Found);
  *Interface = static_cast<PROTOCOL *>(Found);
  return Status;
}

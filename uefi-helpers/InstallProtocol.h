// Installing a protocol on a handle and taking it off again, in the typed form
// uefi/BootServices.h finds one: PROTOCOL names its own GUID, so a caller never
// pairs an interface with the wrong GUID. Static inline, as the text helpers
// are.
#pragma once

#include "uefi-helpers/Uefi.h"
#include "uefi/BootServices.h"

// Installs Interface as PROTOCOL on *Handle, or on a new handle put in
// *Handle when it is nullptr.
template <typename PROTOCOL>
static inline EFI_STATUS InstallProtocol(EFI_HANDLE *Handle, PROTOCOL *Interface) {
  return gBS->InstallProtocolInterface(Handle, &PROTOCOL::Guid, EFI_NATIVE_INTERFACE, Interface);
}

// Takes Interface, installed as PROTOCOL, off Handle.
template <typename PROTOCOL>
static inline EFI_STATUS UninstallProtocol(EFI_HANDLE Handle, PROTOCOL *Interface) {
  return gBS->UninstallProtocolInterface(Handle, &PROTOCOL::Guid, Interface);
}

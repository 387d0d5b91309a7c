// Child images: an image loaded from this image's own volume
// (LoadFromOwnVolume), started as a boot manager starts it (as it is), as the
// UEFI Shell starts an application (its argument list in the shell parameters
// protocol) or with any protocol of the caller's on its handle. Loading and
// starting are two steps, so that a caller can say what it starts, or swap
// the console, in between. Static inline, as the text helpers are: each image
// has one caller of each, and gets the code in place.
#pragma once

#include "uefi-helpers/InstallProtocol.h"
#include "uefi-helpers/Uefi.h"
#include "uefi-helpers/VolumeFiles.h"
#include "uefi/BootServices.h"

// Starts the loaded image Child on its handle as it is; returns what it
// returned.
static inline EFI_STATUS StartChild(EFI_HANDLE Child) {
  return gBS->StartImage(Child, nullptr, nullptr);
}

// Starts Child with Interface installed on its handle as PROTOCOL, and takes
// it away once the child returns (an application is unloaded then; the handle
// stays while our protocol is on it). Returns what the child returned. When
// the interface cannot be installed, the child is unloaded unstarted, *Started
// is false and the status says why.
template <typename PROTOCOL>
static inline EFI_STATUS StartChildWith(EFI_HANDLE Child, PROTOCOL *Interface, bool *Started) {
  *Started = false;
  EFI_STATUS Status = InstallProtocol(&Child, Interface);
  if (Status != EFI_SUCCESS) {
    gBS->UnloadImage(Child);
    return Status;
  }
  *Started = true;
  Status = StartChild(Child);
  UninstallProtocol(Child, Interface);
  return Status;
}

// Starts Child as the UEFI Shell starts an application: Argv, Argc entries
// and a nullptr after them, as its argument list in the shell parameters
// protocol on its handle. As StartChildWith otherwise.
static inline EFI_STATUS StartShellApplication(EFI_HANDLE Child, CHAR16 **Argv, UINTN Argc,
                                               bool *Started) {
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters = {Argv, Argc, nullptr, nullptr, nullptr};
  return StartChildWith(Child, &Parameters, Started);
}

// Loads Path from this image's own volume (as LoadFromOwnVolume) and starts
// it as it is: a driver, which stays. Returns why it could not be loaded, or
// what it returned.
static inline EFI_STATUS StartDriverFromOwnVolume(const CHAR16 *Path) {
  EFI_HANDLE Driver = nullptr;
  const EFI_STATUS Status = LoadFromOwnVolume(Path, &Driver);
  if (Status != EFI_SUCCESS) return Status;
  return StartChild(Driver);
}

// The image entry of a helper image. HELPER_IMAGE_ENTRY(Routine) defines
// _ModuleEntryPoint, the entry every image is linked with: it records the
// tables, checks them as the layer's library constructor does (boot services
// and a console, else EFI_UNSUPPORTED) and returns what Routine() returns.
#pragma once

#include "uefi-helpers/Uefi.h"
#include "uefi/BootServices.h"

#define HELPER_IMAGE_ENTRY(Routine)                                                 \
  extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle,            \
                                                 EFI_SYSTEM_TABLE *SystemTable) {   \
    RecordTables(ImageHandle, SystemTable);                                         \
    if (!TablesAreUsable(SystemTable)) return EFI_UNSUPPORTED;                      \
    return (Routine)();                                                             \
  }

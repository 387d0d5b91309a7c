// The firmware tables as the image entry recorded them.
#pragma once

#include "uefi/Uefi.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;

// Records the image handle and the tables; every image entry does this first.
VOID RecordTables(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The layer's library constructors and destructors, run by the image entry
// around the shell entry.
#pragma once

#include "Uefi.h"

// Runs every constructor in order; stops at and returns the first failure.
EFI_STATUS ProcessLibraryConstructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Runs every destructor, in the reverse order of the constructors.
VOID ProcessLibraryDestructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The layer's library constructors and destructors, run by the image entry
// around the shell entry.
#pragma once

#include "uefi/Uefi.h"

typedef EFI_STATUS (*LIBRARY_CONSTRUCTOR)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
typedef VOID (*LIBRARY_DESTRUCTOR)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Runs Count constructors in order; stops at and returns the first failure.
EFI_STATUS RunLibraryConstructors(const LIBRARY_CONSTRUCTOR *List, UINTN Count,
                                  EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Runs Count destructors in the reverse order of the list; empty entries are skipped.
VOID RunLibraryDestructors(const LIBRARY_DESTRUCTOR *List, UINTN Count, EFI_HANDLE ImageHandle,
                           EFI_SYSTEM_TABLE *SystemTable);

// The layer's own lists.
EFI_STATUS ProcessLibraryConstructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID ProcessLibraryDestructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

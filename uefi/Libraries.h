// The layer's library constructors and destructors, run by the image entry
// around the shell entry.
#pragma once

#include "uefi/Uefi.h"

typedef EFI_STATUS (*LIBRARY_CONSTRUCTOR)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
typedef VOID (*LIBRARY_DESTRUCTOR)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Runs Count constructors in order; stops at and returns the first failure.
// Inlined, so that the layer's own lists fold to their few calls.
__attribute__((always_inline)) inline EFI_STATUS RunLibraryConstructors(const LIBRARY_CONSTRUCTOR *List, UINTN Count,
                                         EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  for (UINTN Index = 0; Index < Count; ++Index) {
    const EFI_STATUS Status = List[Index](ImageHandle, SystemTable);
    if (Status != EFI_SUCCESS) return Status;
  }
  return EFI_SUCCESS;
}

// Runs Count destructors in the reverse order of the list; empty entries are skipped.
__attribute__((always_inline)) inline VOID RunLibraryDestructors(const LIBRARY_DESTRUCTOR *List, UINTN Count,
                                  EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  for (UINTN Index = Count; Index != 0; --Index) {
    if (List[Index - 1] != nullptr) List[Index - 1](ImageHandle, SystemTable);
  }
}

// The layer's own lists.
EFI_STATUS ProcessLibraryConstructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID ProcessLibraryDestructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

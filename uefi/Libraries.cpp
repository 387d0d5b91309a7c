#include "Libraries.h"

namespace {

typedef EFI_STATUS (*LIBRARY_CONSTRUCTOR)(EFI_HANDLE, EFI_SYSTEM_TABLE *);
typedef VOID (*LIBRARY_DESTRUCTOR)(EFI_HANDLE, EFI_SYSTEM_TABLE *);

// Everything after the image entry calls through these two tables: a system
// table without them would fault on the first call, so the start ends here.
EFI_STATUS SystemTableConstructor(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr ||
      SystemTable->ConOut == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

constexpr LIBRARY_CONSTRUCTOR kConstructors[] = {SystemTableConstructor};
// No library of the layer holds anything to release yet.
constexpr LIBRARY_DESTRUCTOR kDestructors[] = {nullptr};

}  // namespace

EFI_STATUS ProcessLibraryConstructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  for (LIBRARY_CONSTRUCTOR Constructor : kConstructors) {
    const EFI_STATUS Status = Constructor(ImageHandle, SystemTable);
    if (Status != EFI_SUCCESS) return Status;
  }
  return EFI_SUCCESS;
}

VOID ProcessLibraryDestructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  for (UINTN Index = sizeof(kDestructors) / sizeof(kDestructors[0]); Index != 0; --Index) {
    if (kDestructors[Index - 1] != nullptr) kDestructors[Index - 1](ImageHandle, SystemTable);
  }
}

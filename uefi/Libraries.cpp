#include "uefi/Libraries.h"

namespace {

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

template <typename T, UINTN N>
constexpr UINTN CountOf(T (&)[N]) {
  return N;
}

}  // namespace

EFI_STATUS ProcessLibraryConstructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return RunLibraryConstructors(kConstructors, CountOf(kConstructors), ImageHandle, SystemTable);
}

VOID ProcessLibraryDestructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RunLibraryDestructors(kDestructors, CountOf(kDestructors), ImageHandle, SystemTable);
}

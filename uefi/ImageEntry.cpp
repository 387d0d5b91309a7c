// The image's entry point, named in the link as the PE entry.
#include "uefi/BootServicesTable.h"
#include "uefi/Libraries.h"
#include "uefi/ShellEntry.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable) {
  RecordTables(ImageHandle, SystemTable);
  EFI_STATUS Status = ProcessLibraryConstructorList(ImageHandle, SystemTable);
  if (Status != EFI_SUCCESS) return Status;
  Status = ShellCEntry(ImageHandle);
  ProcessLibraryDestructorList(ImageHandle, SystemTable);
  return Status;
}

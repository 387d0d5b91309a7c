#include "uefi/Uefi.h"

bool CompareGuid(const EFI_GUID &A, const EFI_GUID &B) {
  if (A.Data1 != B.Data1 || A.Data2 != B.Data2 || A.Data3 != B.Data3) return false;
  for (UINTN Index = 0; Index < sizeof(A.Data4); ++Index) {
    if (A.Data4[Index] != B.Data4[Index]) return false;
  }
  return true;
}

const EFI_GUID gEfiHiiFontProtocolGuid = {
    0xe9ca4775, 0x8657, 0x47fc, {0x97, 0xe7, 0x7e, 0xd6, 0x5a, 0x08, 0x43, 0x24}};
const EFI_GUID gEfiShellParametersProtocolGuid = {
    0x752f3136, 0x4e16, 0x4fdc, {0xa2, 0x2a, 0xe5, 0xf4, 0x68, 0x12, 0xf4, 0xca}};
const EFI_GUID gEfiShellInterfaceGuid = {
    0x47c7b223, 0xc42a, 0x11d2, {0x8e, 0x57, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

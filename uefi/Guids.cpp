/*
 * Two GUIDs are equal only when the three integer fields and every Data4 byte match.
 */
#include "uefi/Uefi.h"

bool CompareGuid(const EFI_GUID &A, const EFI_GUID &B) {
  if (A.Data1 != B.Data1 || A.Data2 != B.Data2 || A.Data3 != B.Data3) return false;
  for (UINTN Index = 0; Index < sizeof(A.Data4); ++Index) {
    if (A.Data4[Index] != B.Data4[Index]) return false;
  }
  return true;
}

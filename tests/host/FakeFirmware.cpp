/*
 * Plays the firmware for host tests: it fills a system table, boot services and a console with its
 * own functions and points the image's globals at them. Those functions are static, so they reach
 * the test's object through gCurrent, which the constructor sets and the destructor clears. What
 * they are called with is recorded for the test to read. Two objects must not overlap, as the
 * later one takes over the globals and either one's end clears them.
 */
#include "FakeFirmware.h"

#include "../../uefi/BootServicesTable.h"

namespace {
FakeFirmware *gCurrent;
}

std::string Narrow(const std::u16string &Text) {
  std::string Out;
  // Works per UTF-16 unit, so a surrogate pair becomes two question marks.
  for (char16_t C : Text) Out += C < 0x80 ? char(C) : '?';
  return Out;
}

FakeFirmware::FakeFirmware() : ImageHandle(&mHandleTag) {
  ConOut.OutputString = OutputString;
  BootServices.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  BootServices.LocateProtocol = LocateProtocol;
  BootServices.OpenProtocol = OpenProtocol;
  BootServices.FreePool = FreePool;
  SystemTable.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  SystemTable.ConOut = &ConOut;
  SystemTable.StdErr = &ConOut;
  SystemTable.BootServices = &BootServices;
  gCurrent = this;
  gST = &SystemTable;
  gBS = &BootServices;
  gImageHandle = ImageHandle;
}

FakeFirmware::~FakeFirmware() {
  gCurrent = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gImageHandle = nullptr;
}

FakeFirmware *FakeFirmware::Current() { return gCurrent; }

void FakeFirmware::AttachToImage(const EFI_GUID &Guid, VOID *Interface) {
  mImageProtocols.emplace_back(Guid, Interface);
}

EFI_STATUS EFIAPI FakeFirmware::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *,
                                             const CHAR16 *String) {
  FakeFirmware *Self = Current();
  Self->mConsole += String;
  if (Self->KeepWrites) Self->mWrites.emplace_back(String);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFirmware::LocateProtocol(const EFI_GUID *Guid, VOID *Registration,
                                               VOID **Interface) {
  // Without a handler *Interface stays as the caller set it.
  if (!Current()->OnLocateProtocol) return EFI_NOT_FOUND;
  return Current()->OnLocateProtocol(Guid, Registration, Interface);
}

EFI_STATUS EFIAPI FakeFirmware::OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid,
                                             VOID **Interface, EFI_HANDLE, EFI_HANDLE,
                                             UINT32) {
  FakeFirmware *Self = Current();
  Self->OpenedProtocols.push_back(Guid);
  if (Handle == Self->ImageHandle) {
    for (const auto &[Installed, Pointer] : Self->mImageProtocols) {
      // GUIDs are compared by value, and the first one attached wins.
      if (CompareGuid(Installed, *Guid)) {
        *Interface = Pointer;
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_UNSUPPORTED;
}

// Only records the pointer, so a second free shows up as a second entry.
EFI_STATUS EFIAPI FakeFirmware::FreePool(VOID *Buffer) {
  Current()->FreedPool.push_back(Buffer);
  return EFI_SUCCESS;
}

#include "tests/support/FakeFirmware.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "uefi/BootServices.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define POISON_FREED(Address, Size) ASAN_POISON_MEMORY_REGION(Address, Size)
#define UNPOISON_FREED(Address, Size) ASAN_UNPOISON_MEMORY_REGION(Address, Size)
#endif
#endif
#ifndef POISON_FREED
// Without the sanitizer these only evaluate their arguments, so a read after a free is not trapped
// and sees the fill bytes FreePool wrote.
#define POISON_FREED(Address, Size) ((void)(Address), (void)(Size))
#define UNPOISON_FREED(Address, Size) ((void)(Address), (void)(Size))
#endif

namespace {
// The fake that answers the static services, null while there is none. They dereference it
// unchecked, so a fake must be alive during such a call.
FakeFirmware *gCurrent;

[[noreturn]] void Fault(const char *What, const VOID *Buffer) {
  (void)std::fprintf(stderr, "FakeFirmware: %s %p\n", What, Buffer);
  std::abort();
}
}  // namespace

std::string Narrow(const std::u16string &Text) {
  std::string Out;
  // Works per UTF-16 unit, so a character stored as a surrogate pair becomes two question marks.
  for (char16_t C : Text) Out += C < 0x80 ? char(C) : '?';
  return Out;
}

FakeFirmware::FakeFirmware()
    : ImageHandle(&mHandleTag),
      mPrevious(gCurrent),
      mPreviousST(gST),
      mPreviousBS(gBS),
      mPreviousImageHandle(gImageHandle) {
  ConOut.OutputString = OutputString;
  StdErr.OutputString = ErrorString;
  BootServices.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  BootServices.LocateProtocol = LocateProtocol;
  BootServices.OpenProtocol = OpenProtocol;
  BootServices.AllocatePool = AllocatePool;
  BootServices.FreePool = FreePool;
  BootServices.InstallProtocolInterface = InstallProtocolInterface;
  BootServices.UninstallProtocolInterface = UninstallProtocolInterface;
  BootServices.LoadImage = LoadImage;
  BootServices.StartImage = StartImage;
  BootServices.UnloadImage = UnloadImage;
  BootServices.LocateHandle = LocateHandle;
  BootServices.CalculateCrc32 = CalculateCrc32;
  SystemTable.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  SystemTable.ConIn = &ConIn;
  SystemTable.ConOut = &ConOut;
  SystemTable.StdErr = &StdErr;
  SystemTable.BootServices = &BootServices;
  gCurrent = this;
  gST = &SystemTable;
  gBS = &BootServices;
  gImageHandle = ImageHandle;
}

FakeFirmware::~FakeFirmware() {
  // Lifts the poisoning while the blocks still exist; mPool releases their memory only after this
  // body has run.
  for (Block &Each : mPool) {
    if (Each.Freed) UNPOISON_FREED(Each.Bytes.get(), Each.Size);
  }
  gCurrent = mPrevious;
  gST = mPreviousST;
  gBS = mPreviousBS;
  gImageHandle = mPreviousImageHandle;
}

FakeFirmware *FakeFirmware::Current() { return gCurrent; }

void FakeFirmware::AttachToImage(const EFI_GUID &Guid, VOID *Interface) {
  Attach(ImageHandle, Guid, Interface);
}

void FakeFirmware::Attach(EFI_HANDLE Handle, const EFI_GUID &Guid, VOID *Interface) {
  mProtocols.push_back(Installed{Handle, Guid, Interface});
}

bool FakeFirmware::HasProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid) const {
  for (const Installed &Each : mProtocols) {
    if (Each.Handle == Handle && CompareGuid(Each.Guid, Guid)) return true;
  }
  return false;
}

VOID *FakeFirmware::HandOut(const VOID *Data, size_t Size) {
  // A zero-sized block still gets an address of its own.
  Block Each{std::make_unique<UINT8[]>(Size != 0 ? Size : 1), Size, false};
  // make_unique has already zeroed the array, so skipping the copy leaves zeros.
  if (Size != 0 && Data != nullptr) std::memcpy(Each.Bytes.get(), Data, Size);
  // Only the owning pointer moves, so addresses already handed out stay valid when mPool grows.
  mPool.push_back(std::move(Each));
  return mPool.back().Bytes.get();
}

EFI_STATUS EFIAPI FakeFirmware::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *,
                                             const CHAR16 *String) {
  FakeFirmware *Self = Current();
  Self->mConsole += String;
  // Keeps the call boundaries that mConsole loses: writing "a" then "b" gives "ab" there and two
  // entries here.
  Self->mWrites.emplace_back(String);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFirmware::ErrorString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *,
                                            const CHAR16 *String) {
  Current()->mErrorConsole += String;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFirmware::LocateProtocol(const EFI_GUID *Guid, VOID *Registration,
                                               VOID **Interface) {
  if (!Current()->OnLocateProtocol) return EFI_NOT_FOUND;
  return Current()->OnLocateProtocol(Guid, Registration, Interface);
}

EFI_STATUS EFIAPI FakeFirmware::OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid,
                                             VOID **Interface, EFI_HANDLE, EFI_HANDLE,
                                             UINT32) {
  FakeFirmware *Self = Current();
  // Stores the caller's pointer, not a copy of the GUID, and does so even when the open fails. The
  // GUID must still exist when a test reads through this list.
  Self->OpenedProtocols.push_back(Guid);
  for (const Installed &Each : Self->mProtocols) {
    if (Each.Handle == Handle && CompareGuid(Each.Guid, *Guid)) {
      *Interface = Each.Interface;
      return EFI_SUCCESS;
    }
  }
  // Interface is left untouched on this path.
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FakeFirmware::InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Guid,
                                                         EFI_INTERFACE_TYPE, VOID *Interface) {
  FakeFirmware *Self = Current();
  // Takes precedence over the argument checks and stays in force until the test resets it.
  if (Self->InstallFailure != EFI_SUCCESS) return Self->InstallFailure;
  // A null handle is refused, so this service never creates a new handle.
  if (*Handle == nullptr || Self->HasProtocol(*Handle, *Guid)) return EFI_INVALID_PARAMETER;
  Self->mProtocols.push_back(Installed{*Handle, *Guid, Interface});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFirmware::UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Guid,
                                                           VOID *Interface) {
  std::vector<Installed> &Protocols = Current()->mProtocols;
  for (auto Each = Protocols.begin(); Each != Protocols.end(); ++Each) {
    // The interface pointer must match too; the right GUID with another pointer is not found.
    if (Each->Handle == Handle && CompareGuid(Each->Guid, *Guid) && Each->Interface == Interface) {
      Protocols.erase(Each);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FakeFirmware::LoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent,
                                          EFI_DEVICE_PATH_PROTOCOL *Path, VOID *, UINTN,
                                          EFI_HANDLE *Image) {
  FakeFirmware *Self = Current();
  LoadCall Call{BootPolicy, Parent, {}};
  const auto *Node = reinterpret_cast<const UINT8 *>(Path);
  // A path from the pool must end within its block.
  const UINT8 *Limit = nullptr;
  for (const Block &Each : Self->mPool) {
    if (Node >= Each.Bytes.get() && Node < Each.Bytes.get() + Each.Size) {
      if (Each.Freed) Fault("device path read after its free:", Node);
      Limit = Each.Bytes.get() + Each.Size;
    }
  }
  for (;;) {
    const size_t Length = Node[2] | size_t(Node[3]) << 8;
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) Fault("device path node too short at", Node);
    if (Limit != nullptr && size_t(Limit - Node) < Length) {
      Fault("device path node runs past its pool block at", Node);
    }
    Call.Path.insert(Call.Path.end(), Node, Node + Length);
    if (Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
    Node += Length;
  }
  Self->LoadCalls.push_back(std::move(Call));
  if (Self->LoadFailure != EFI_SUCCESS && !Self->LoadFailureKeepsHandle) {
    Self->ImageCalls.push_back({'L', nullptr});
    return Self->LoadFailure;
  }
  Self->mImageTags.push_back(std::make_unique<int>(0));
  *Image = Self->mImageTags.back().get();
  Self->LoadedImages.push_back(*Image);
  Self->ImageCalls.push_back({'L', *Image});
  return Self->LoadFailure;
}

EFI_STATUS EFIAPI FakeFirmware::StartImage(EFI_HANDLE Image, UINTN *, CHAR16 **) {
  FakeFirmware *Self = Current();
  Self->StartedImages.push_back(Image);
  Self->ImageCalls.push_back({'S', Image});
  return Self->OnStartImage ? Self->OnStartImage(Image) : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFirmware::LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType,
                                              const EFI_GUID *Protocol, VOID *,
                                              UINTN *BufferSize, EFI_HANDLE *Buffer) {
  // 5B1B31A1-9562-11D2-8E3F-00A0C969723B, the loaded image protocol.
  static constexpr EFI_GUID kLoadedImage = {
      0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
  if (SearchType != ByProtocol || Protocol == nullptr ||
      std::memcmp(Protocol, &kLoadedImage, sizeof(EFI_GUID)) != 0) {
    return EFI_NOT_FOUND;
  }
  FakeFirmware *Self = Current();
  std::vector<EFI_HANDLE> Loaded = {Self->ImageHandle};
  for (EFI_HANDLE Image : Self->LoadedImages) {
    bool Unloaded = false;
    for (EFI_HANDLE Gone : Self->UnloadedImages) Unloaded = Unloaded || Gone == Image;
    if (!Unloaded) Loaded.push_back(Image);
  }
  const UINTN Needed = Loaded.size() * sizeof(EFI_HANDLE);
  if (*BufferSize < Needed || Buffer == nullptr) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, Loaded.data(), Needed);
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFirmware::UnloadImage(EFI_HANDLE Image) {
  Current()->UnloadedImages.push_back(Image);
  Current()->ImageCalls.push_back({'U', Image});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFirmware::AllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  *Buffer = Current()->HandOut(nullptr, Size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFirmware::FreePool(VOID *Buffer) {
  FakeFirmware *Self = Current();
  for (Block &Each : Self->mPool) {
    if (Each.Bytes.get() != Buffer) continue;
    if (Each.Freed) Fault("second free of", Buffer);
    Each.Freed = true;
    std::memset(Each.Bytes.get(), 0xAF, Each.Size);
    POISON_FREED(Each.Bytes.get(), Each.Size);
    Self->FreedPool.push_back(Buffer);
    return EFI_SUCCESS;
  }
  Fault("free of a block the pool never handed out:", Buffer);
}

// The CRC-32 of UEFI's tables (the one of zlib and Ethernet), bit by bit.
EFI_STATUS EFIAPI FakeFirmware::CalculateCrc32(const VOID *Data, UINTN Size, UINT32 *Crc) {
  UINT32 Value = 0xFFFFFFFF;
  const auto *Bytes = static_cast<const UINT8 *>(Data);
  for (UINTN Index = 0; Index < Size; ++Index) {
    Value ^= Bytes[Index];
    // The subtraction gives all ones when the low bit is set and zero otherwise, so the polynomial
    // is mixed in only when a 1 is shifted out: 2 becomes 1, while 1 becomes 0xEDB88320.
    for (int Bit = 0; Bit < 8; ++Bit) Value = (Value >> 1) ^ (0xEDB88320 & (0u - (Value & 1)));
  }
  *Crc = ~Value;
  return EFI_SUCCESS;
}

bool FakeFirmware::TableCrcIsRight(const EFI_TABLE_HEADER *Header) const {
  // HeaderSize bytes must be readable from Header, and they must reach past the CRC32 field, which
  // is written in the copy.
  std::vector<UINT8> Copy(reinterpret_cast<const UINT8 *>(Header),
                          reinterpret_cast<const UINT8 *>(Header) + Header->HeaderSize);
  // The field lies within the summed bytes, so the sum is taken with it zeroed; the copy leaves
  // the caller's table unchanged.
  reinterpret_cast<EFI_TABLE_HEADER *>(Copy.data())->CRC32 = 0;
  UINT32 Crc = 0;
  CalculateCrc32(Copy.data(), Copy.size(), &Crc);
  return Crc == Header->CRC32;
}

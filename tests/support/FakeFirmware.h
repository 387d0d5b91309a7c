// A system table, boot services and console that live in the test process, so
// that the layer and the application run against them as against firmware.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uefi-helpers/Uefi.h"

class FakeFirmware {
 public:
  FakeFirmware();   // installs itself as gST, gBS and gImageHandle
  ~FakeFirmware();  // and puts back whatever it replaced
  FakeFirmware(const FakeFirmware &) = delete;
  FakeFirmware &operator=(const FakeFirmware &) = delete;

  // Everything written to the console, and each OutputString call on its own.
  const std::u16string &Console() const { return mConsole; }
  // Everything written to the standard error device, a console of its own.
  const std::u16string &ErrorConsole() const { return mErrorConsole; }
  const std::vector<std::u16string> &Writes() const { return mWrites; }

  // Installs Interface under Guid on the image handle, or on Handle, for OpenProtocol.
  void AttachToImage(const EFI_GUID &Guid, VOID *Interface);
  void Attach(EFI_HANDLE Handle, const EFI_GUID &Guid, VOID *Interface);
  // Whether Handle carries Guid, installed by AttachToImage or by the code under test.
  bool HasProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid) const;

  // Whether Header's CRC32 is that of the table it heads, as CalculateCrc32 computes it.
  bool TableCrcIsRight(const EFI_TABLE_HEADER *Header) const;

  // InstallProtocolInterface answers this instead of installing, when set.
  EFI_STATUS InstallFailure = EFI_SUCCESS;
  // What each LoadImage call was given: its boot policy, parent, and the
  // device path's bytes up to and with its end node. A path from the pool
  // that was freed already, or runs past its block, aborts the test loudly.
  // It answers LoadFailure when set, else a new handle; with
  // LoadFailureKeepsHandle, the failure comes with a new handle all the same,
  // as U-Boot hands back an image Secure Boot refused.
  struct LoadCall {
    BOOLEAN BootPolicy;
    EFI_HANDLE Parent;
    std::vector<UINT8> Path;
  };
  std::vector<LoadCall> LoadCalls;
  EFI_STATUS LoadFailure = EFI_SUCCESS;
  bool LoadFailureKeepsHandle = false;
  std::vector<EFI_HANDLE> LoadedImages;
  // Runs a started image; unset, StartImage answers EFI_SUCCESS at once.
  std::function<EFI_STATUS(EFI_HANDLE Image)> OnStartImage;
  std::vector<EFI_HANDLE> StartedImages;
  std::vector<EFI_HANDLE> UnloadedImages;
  // LocateHandle answers for the loaded image protocol alone, by protocol:
  // the running image and each handle LoadImage gave and UnloadImage did not
  // take back (the fake unloads no image that returned).
  // Each call of LoadImage, StartImage and UnloadImage, in order, with its handle.
  struct ImageCall {
    char Service;  // 'L', 'S' or 'U'
    EFI_HANDLE Image;
    bool operator==(const ImageCall &Other) const {
      return Service == Other.Service && Image == Other.Image;
    }
  };
  std::vector<ImageCall> ImageCalls;

  // Answers LocateProtocol; unset, every GUID is not found.
  std::function<EFI_STATUS(const EFI_GUID *Guid, VOID *Registration, VOID **Interface)>
      OnLocateProtocol;

  // A pool block holding a copy of Size bytes at Data (zeros when Data is
  // null), as a firmware service or AllocatePool would hand it out. FreePool poisons it and keeps it until the fake goes, so
  // a read after the free sees 0xAF bytes; a second free, or a free of anything
  // not handed out, aborts the test loudly.
  VOID *HandOut(const VOID *Data, size_t Size);

  std::vector<VOID *> FreedPool;
  std::vector<const EFI_GUID *> OpenedProtocols;

  EFI_SYSTEM_TABLE SystemTable{};
  EFI_BOOT_SERVICES BootServices{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL ConIn{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL StdErr{};
  EFI_HANDLE ImageHandle;

 private:
  struct Block {
    std::unique_ptr<UINT8[]> Bytes;
    size_t Size;
    bool Freed;
  };

  static FakeFirmware *Current();
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *);
  static EFI_STATUS EFIAPI ErrorString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *);
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *, VOID *, VOID **);
  static EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE, const EFI_GUID *, VOID **, EFI_HANDLE,
                                        EFI_HANDLE, UINT32);
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN, VOID **);
  static EFI_STATUS EFIAPI FreePool(VOID *);
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *, const EFI_GUID *,
                                                    EFI_INTERFACE_TYPE, VOID *);
  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE, const EFI_GUID *, VOID *);
  static EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *,
                                     UINTN, EFI_HANDLE *);
  static EFI_STATUS EFIAPI StartImage(EFI_HANDLE, UINTN *, CHAR16 **);
  static EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE);
  static EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *, VOID *, UINTN *,
                                        EFI_HANDLE *);
  static EFI_STATUS EFIAPI CalculateCrc32(const VOID *, UINTN, UINT32 *);

  struct Installed {
    EFI_HANDLE Handle;
    EFI_GUID Guid;
    VOID *Interface;
  };

  std::u16string mConsole;
  std::u16string mErrorConsole;
  std::vector<std::u16string> mWrites;
  std::vector<Installed> mProtocols;
  std::vector<Block> mPool;
  int mHandleTag = 0;
  std::vector<std::unique_ptr<int>> mImageTags;  // the handles LoadImage gave

  // What this fake replaced, put back by the destructor.
  FakeFirmware *mPrevious;
  EFI_SYSTEM_TABLE *mPreviousST;
  EFI_BOOT_SERVICES *mPreviousBS;
  EFI_HANDLE mPreviousImageHandle;
};

// Host-side views of console text, for readable failures.
std::string Narrow(const std::u16string &Text);

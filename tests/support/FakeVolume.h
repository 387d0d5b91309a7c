// The volume an image was loaded from, as the helpers find it: the loaded
// image protocol on the image handle names a device that carries a device
// path and a simple file system, whose root holds read-only files in memory.
// Read can be told to hand out less than it was asked for, as a real volume
// may, and to fail.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/FakeFirmware.h"

class FakeVolume {
 public:
  explicit FakeVolume(FakeFirmware &Firmware);  // attaches itself to the firmware's image
  ~FakeVolume();
  FakeVolume(const FakeVolume &) = delete;
  FakeVolume &operator=(const FakeVolume &) = delete;

  // The files in the root folder, by name without the leading backslash.
  std::map<std::u16string, std::string> Files;
  // At most this many bytes a Read call.
  size_t ReadChunk = SIZE_MAX;
  // Read answers ReadFailure from its ReadsBeforeFailure+1st call on, when set.
  EFI_STATUS ReadFailure = EFI_SUCCESS;
  size_t ReadsBeforeFailure = 0;
  // OpenVolume answers this instead of the root, when set.
  EFI_STATUS OpenVolumeFailure = EFI_SUCCESS;

  // Every call, in order: "open-volume", "open NAME", "read NAME N" (N the
  // bytes asked for), "close NAME" ("/" is the root).
  std::vector<std::string> Calls;
  // Handles opened and not closed yet, the root's among them.
  size_t StillOpen() const;

 private:
  struct FILE : EFI_FILE_PROTOCOL {
    std::u16string Name;
    size_t At = 0;
    bool Closed = false;
  };
  static FakeVolume *Current;
  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **);
  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, const CHAR16 *,
                                UINT64, UINT64);
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *);
  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *, UINTN *, VOID *);
  FILE *NewHandle(const std::u16string &Name);

  int mDevice = 0;
  EFI_LOADED_IMAGE_PROTOCOL mLoadedImage{};
  // A PCI node (6 bytes) and the end node.
  UINT8 mDevicePath[10] = {0x01, 0x01, 6, 0, 0x02, 0x1F, 0x7F, 0xFF, 4, 0};
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL mFileSystem{};
  std::vector<std::unique_ptr<FILE>> mHandles;
  size_t mReads = 0;
};

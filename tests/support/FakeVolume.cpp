#include "tests/support/FakeVolume.h"

#include <cstring>

FakeVolume *FakeVolume::Current;

FakeVolume::FakeVolume(FakeFirmware &Firmware) {
  Current = this;
  mLoadedImage.DeviceHandle = &mDevice;
  mFileSystem.OpenVolume = OpenVolume;
  Firmware.AttachToImage(EFI_LOADED_IMAGE_PROTOCOL::Guid, &mLoadedImage);
  Firmware.Attach(&mDevice, EFI_DEVICE_PATH_PROTOCOL::Guid, mDevicePath);
  Firmware.Attach(&mDevice, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::Guid, &mFileSystem);
}

FakeVolume::~FakeVolume() { Current = nullptr; }

size_t FakeVolume::StillOpen() const {
  size_t Count = 0;
  for (const auto &Each : mHandles) Count += Each->Closed ? 0 : 1;
  return Count;
}

FakeVolume::FILE *FakeVolume::NewHandle(const std::u16string &Name) {
  auto Handle = std::make_unique<FILE>();
  Handle->Open = Open;
  Handle->Close = Close;
  Handle->Read = Read;
  Handle->Name = Name;
  mHandles.push_back(std::move(Handle));
  return mHandles.back().get();
}

EFI_STATUS EFIAPI FakeVolume::OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *,
                                         EFI_FILE_PROTOCOL **Root) {
  FakeVolume *Self = Current;
  Self->Calls.push_back("open-volume");
  if (Self->OpenVolumeFailure != EFI_SUCCESS) return Self->OpenVolumeFailure;
  *Root = Self->NewHandle(u"/");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeVolume::Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **New,
                                   const CHAR16 *Name, UINT64 Mode, UINT64) {
  FakeVolume *Self = Current;
  std::u16string Key(Name);
  Self->Calls.push_back("open " + Narrow(Key));
  if (static_cast<FILE *>(This)->Name != u"/") return EFI_NOT_FOUND;  // files hold no files
  if (!Key.empty() && Key[0] == u'\\') Key = Key.substr(1);
  if (Mode != EFI_FILE_MODE_READ) return EFI_WRITE_PROTECTED;
  if (Self->Files.count(Key) == 0) return EFI_NOT_FOUND;
  *New = Self->NewHandle(Key);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeVolume::Close(EFI_FILE_PROTOCOL *This) {
  FILE *File = static_cast<FILE *>(This);
  Current->Calls.push_back("close " + Narrow(File->Name));
  File->Closed = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeVolume::Read(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
  FakeVolume *Self = Current;
  FILE *File = static_cast<FILE *>(This);
  Self->Calls.push_back("read " + Narrow(File->Name) + " " + std::to_string(*Size));
  if (Self->ReadFailure != EFI_SUCCESS && Self->mReads++ >= Self->ReadsBeforeFailure) {
    return Self->ReadFailure;
  }
  const std::string &Bytes = Self->Files.at(File->Name);
  size_t Count = Bytes.size() - File->At;
  if (Count > *Size) Count = *Size;
  if (Count > Self->ReadChunk) Count = Self->ReadChunk;
  if (Count != 0) std::memcpy(Buffer, Bytes.data() + File->At, Count);
  File->At += Count;
  *Size = Count;
  return EFI_SUCCESS;
}

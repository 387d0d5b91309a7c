#include "boot/ReportFile.h"

#include "uefi-helpers/Text.h"
#include "uefi/BootServices.h"

namespace {

constexpr CHAR16 kByteOrderMark = 0xFEFF;

// Deletes Name from Folder; a file that is not there is no failure.
EFI_STATUS Remove(EFI_FILE_PROTOCOL *Folder, const CHAR16 *Name) {
  EFI_FILE_PROTOCOL *File = nullptr;
  const EFI_STATUS Status =
      Folder->Open(Folder, &File, Name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (Status != EFI_SUCCESS) return Status;
  // Delete closes the file whatever it answers; its warning means the file stayed.
  const EFI_STATUS Deleted = File->Delete(File);
  return Deleted == EFI_WARN_DELETE_FAILURE ? EFI_ACCESS_DENIED : Deleted;
}

EFI_STATUS WriteAll(EFI_FILE_PROTOCOL *File, const VOID *Data, UINTN Size) {
  UINTN Written = Size;
  const EFI_STATUS Status = File->Write(File, &Written, Data);
  if (Status != EFI_SUCCESS) return Status;
  return Written == Size ? EFI_SUCCESS : EFI_VOLUME_FULL;
}

// Writes the byte-order mark and Text as a new file Name, flushed to the
// volume; a file that could not be written whole is deleted again.
EFI_STATUS WriteWhole(EFI_FILE_PROTOCOL *Folder, const CHAR16 *Name, const CHAR16 *Text,
                      UINTN Length) {
  EFI_STATUS Status = Remove(Folder, Name);
  if (Status != EFI_SUCCESS) return Status;
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = Folder->Open(Folder, &File, Name,
                        EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0);
  if (Status != EFI_SUCCESS) return Status;
  Status = WriteAll(File, &kByteOrderMark, sizeof(kByteOrderMark));
  if (Status == EFI_SUCCESS) Status = WriteAll(File, Text, Length * sizeof(CHAR16));
  if (Status == EFI_SUCCESS) Status = File->Flush(File);
  if (Status != EFI_SUCCESS) {
    File->Delete(File);
    return Status;
  }
  return File->Close(File);
}

// Gives the file From in Folder the name To, through its file information.
EFI_STATUS Rename(EFI_FILE_PROTOCOL *Folder, const CHAR16 *From, const CHAR16 *To) {
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status =
      Folder->Open(Folder, &File, From, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  if (Status != EFI_SUCCESS) return Status;
  UINTN Size = 0;
  Status = File->GetInfo(File, &EFI_FILE_INFO::Guid, &Size, nullptr);
  VOID *Block = nullptr;
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Size += NameBytes(To);  // room for a longer name
    Status = gBS->AllocatePool(EfiLoaderData, Size, &Block);
  }
  if (Status == EFI_SUCCESS) {
    auto *Info = static_cast<EFI_FILE_INFO *>(Block);
    Status = File->GetInfo(File, &EFI_FILE_INFO::Guid, &Size, Info);
    if (Status == EFI_SUCCESS) {
      const UINTN ToBytes = NameBytes(To);
      for (UINTN Index = 0; Index < ToBytes / sizeof(CHAR16); ++Index) Info->FileName[Index] = To[Index];
      Info->Size = offsetof(EFI_FILE_INFO, FileName) + ToBytes;
      Status = File->SetInfo(File, &EFI_FILE_INFO::Guid, UINTN(Info->Size), Info);
    }
  }
  if (Block != nullptr) gBS->FreePool(Block);
  File->Close(File);
  return Status == EFI_SUCCESS ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

}  // namespace

EFI_STATUS SaveReport(EFI_FILE_PROTOCOL *Folder, const CHAR16 *Name, const CHAR16 *Spare,
                      const CHAR16 *Text, UINTN Length) {
  EFI_STATUS Status = WriteWhole(Folder, Spare, Text, Length);
  if (Status != EFI_SUCCESS) return Status;
  Status = Remove(Folder, Name);
  if (Status != EFI_SUCCESS) return Status;
  if (Rename(Folder, Spare, Name) == EFI_SUCCESS) return EFI_SUCCESS;
  // A firmware that cannot rename gets the text written once more, under its
  // name, before the spare goes.
  Status = WriteWhole(Folder, Name, Text, Length);
  if (Status != EFI_SUCCESS) return Status;
  return Remove(Folder, Spare);
}

#include "boot/ReportFile.h"

#include "uefi-helpers/VolumeFiles.h"
#include "uefi/BootServices.h"

namespace {

constexpr CHAR16 kByteOrderMark = 0xFEFF;
constexpr UINT64 kReadWrite = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;

// Whether Name is in Folder, in *There; a status only when that cannot be told.
EFI_STATUS Exists(EFI_FILE_PROTOCOL *Folder, const CHAR16 *Name, bool *There) {
  EFI_FILE_PROTOCOL *File = nullptr;
  const EFI_STATUS Status = Folder->Open(Folder, &File, Name, EFI_FILE_MODE_READ, 0);
  *There = Status == EFI_SUCCESS;
  if (Status != EFI_SUCCESS) return Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
  File->Close(File);
  return EFI_SUCCESS;
}

// Deletes Name from Folder, on the volume before anything that follows it; a
// file that is not there is no failure.
EFI_STATUS Remove(EFI_FILE_PROTOCOL *Folder, const CHAR16 *Name) {
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = Folder->Open(Folder, &File, Name, kReadWrite, 0);
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (Status != EFI_SUCCESS) {
    // A read-only volume may refuse the open before it looks for the name.
    bool There = true;
    return Exists(Folder, Name, &There) == EFI_SUCCESS && !There ? EFI_SUCCESS : Status;
  }
  // Delete closes the file whatever it answers; its warning means the file stayed.
  Status = File->Delete(File);
  if (Status != EFI_SUCCESS) return Status;
  // A firmware that keeps writes back puts the deletion on the disk with the
  // folder's flush. Its answer tells nothing here: edk2 has flushed the disk
  // already, as at the end of every call that changes the volume, and U-Boot,
  // which writes through, refuses to flush a folder opened for reading.
  Folder->Flush(Folder);
  return EFI_SUCCESS;
}

EFI_STATUS WriteAll(EFI_FILE_PROTOCOL *File, const VOID *Data, UINTN Size) {
  UINTN Written = Size;
  const EFI_STATUS Status = File->Write(File, &Written, Data);
  if (Status != EFI_SUCCESS) return Status;
  return Written == Size ? EFI_SUCCESS : EFI_VOLUME_FULL;  // a short write: the volume is full
}

// Writes the byte-order mark and Text as a new file Name, flushed to the
// volume; a file that could not be written whole is deleted again.
EFI_STATUS WriteWhole(EFI_FILE_PROTOCOL *Folder, const CHAR16 *Name, const CHAR16 *Text,
                      UINTN Length) {
  EFI_STATUS Status = Remove(Folder, Name);
  if (Status != EFI_SUCCESS) return Status;
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = Folder->Open(Folder, &File, Name, kReadWrite | EFI_FILE_MODE_CREATE, 0);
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

// Makes the empty file Name, flushed to the volume.
EFI_STATUS Mark(EFI_FILE_PROTOCOL *Folder, const CHAR16 *Name) {
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = Folder->Open(Folder, &File, Name, kReadWrite | EFI_FILE_MODE_CREATE, 0);
  if (Status != EFI_SUCCESS) return Status;
  Status = File->Flush(File);
  const EFI_STATUS Closed = File->Close(File);
  return Status != EFI_SUCCESS ? Status : Closed;
}

// With the spare whole and marked so: the report written whole, then the mark
// gone, then the spare. Once the mark is gone the report stands whole: a spare
// that stays is a leftover, which the next save removes.
EFI_STATUS Settle(EFI_FILE_PROTOCOL *Folder, const REPORT_FILES &Files, const CHAR16 *Text,
                  UINTN Length) {
  EFI_STATUS Status = WriteWhole(Folder, Files.Report, Text, Length);
  if (Status == EFI_SUCCESS) Status = Remove(Folder, Files.Mark);
  if (Status == EFI_SUCCESS) Remove(Folder, Files.Spare);
  return Status;
}

}  // namespace

EFI_STATUS RecoverReport(EFI_FILE_PROTOCOL *Folder, const REPORT_FILES &Files, bool *Marked) {
  *Marked = false;
  EFI_STATUS Status = Exists(Folder, Files.Mark, Marked);
  if (Status != EFI_SUCCESS) return Status;
  if (!*Marked) return Remove(Folder, Files.Spare);
  UINT8 *Data = nullptr;
  UINTN Size = 0;
  // Room for the longest spare: its byte-order mark and MaxChars characters.
  Status = ReadFromFolder(Folder, Files.Spare, (Files.MaxChars + 1) * sizeof(CHAR16), &Data, &Size);
  // A mark without a spare was not made by a save: the report is all there is.
  if (Status == EFI_NOT_FOUND) return Remove(Folder, Files.Mark);
  if (Status != EFI_SUCCESS) return Status;
  const auto *Text = reinterpret_cast<const CHAR16 *>(Data);
  if (Size < sizeof(CHAR16) || Size % sizeof(CHAR16) != 0 || Text[0] != kByteOrderMark) {
    Status = EFI_VOLUME_CORRUPTED;
  } else {
    Status = Settle(Folder, Files, Text + 1, Size / sizeof(CHAR16) - 1);
  }
  gBS->FreePool(Data);
  return Status;
}

EFI_STATUS SaveReport(EFI_FILE_PROTOCOL *Folder, const REPORT_FILES &Files, const CHAR16 *Text,
                      UINTN Length) {
  bool Marked = false;
  EFI_STATUS Status = RecoverReport(Folder, Files, &Marked);
  if (Status == EFI_SUCCESS) Status = WriteWhole(Folder, Files.Spare, Text, Length);
  if (Status == EFI_SUCCESS) Status = Mark(Folder, Files.Mark);
  if (Status == EFI_SUCCESS) Status = Settle(Folder, Files, Text, Length);
  return Status;
}

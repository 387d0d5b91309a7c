// The stick's start-up image: the console that shows GlyphDump's output and
// keeps a copy, and how the copy is saved on the volume without losing a
// report already there.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "boot/ConsoleTee.h"
#include "boot/ReportFile.h"
#include "tests/support/FakeFirmware.h"
#include "uefi/BootServices.h"

namespace {

// ---------------------------------------------------------------- the console tee

TEST(ConsoleTee, ShowsEverythingAndKeepsWhatFits) {
  FakeFirmware Firmware;
  CHAR16 Buffer[8];
  CONSOLE_TEE Tee;
  // The size is in characters, not bytes. The tests read the copy by Tee.Length and do not rely on
  // a terminator.
  InitConsoleTee(&Tee, &Firmware.ConOut, Buffer, 8);
  EXPECT_EQ(Tee.Protocol.OutputString(&Tee.Protocol, u"This "), EFI_SUCCESS);
  EXPECT_EQ(Tee.Protocol.OutputString(&Tee.Protocol, u"is"), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Buffer, Tee.Length), u"This is");
  EXPECT_FALSE(Tee.Overflowed);

  // Seven of the eight places are taken, so of these nine characters only the leading space is
  // kept. The copy is cut at the buffer's end rather than dropping the whole string.
  Tee.Protocol.OutputString(&Tee.Protocol, u" [8]x[19]");
  EXPECT_EQ(Firmware.Console(), u"This is [8]x[19]") << "the screen shows it all";
  EXPECT_EQ(std::u16string(Buffer, Tee.Length), u"This is ");
  EXPECT_TRUE(Tee.Overflowed);
}

// The firmware's other members see the firmware's own console as This.
struct ConsoleCalls {
  // Static functions have no other way to report back, so each call replaces this record as a
  // whole and nothing from an earlier call remains in it.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This = nullptr;
  UINTN A = 0, B = 0;
  static EFI_STATUS EFIAPI SetCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN A, UINTN B);
  static EFI_STATUS EFIAPI Clear(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
} gSeen;
EFI_STATUS EFIAPI ConsoleCalls::SetCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN A, UINTN B) {
  gSeen = ConsoleCalls{This, A, B};
  // An unusual status, and a different one from Clear's, shows that the tee hands back the
  // firmware's answer instead of one of its own.
  return EFI_WARN_STALE_DATA;
}
EFI_STATUS EFIAPI ConsoleCalls::Clear(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  gSeen = ConsoleCalls{This, 0, 0};
  return EFI_DEVICE_ERROR;
}

TEST(ConsoleTee, PassesTheOtherMembersOnToTheFirmwaresConsole) {
  FakeFirmware Firmware;
  // A reference, so the checks below see the record of the latest call.
  const ConsoleCalls &Seen = gSeen;
  Firmware.ConOut.SetCursorPosition = ConsoleCalls::SetCursor;
  Firmware.ConOut.ClearScreen = ConsoleCalls::Clear;
  CHAR16 Buffer[4];
  CONSOLE_TEE Tee;
  InitConsoleTee(&Tee, &Firmware.ConOut, Buffer, 4);
  EXPECT_EQ(Tee.Protocol.SetCursorPosition(&Tee.Protocol, 3, 7), EFI_WARN_STALE_DATA);
  EXPECT_EQ(Seen.This, &Firmware.ConOut);
  EXPECT_EQ(Seen.A, 3u);
  EXPECT_EQ(Seen.B, 7u);
  EXPECT_EQ(Tee.Protocol.ClearScreen(&Tee.Protocol), EFI_DEVICE_ERROR);
  EXPECT_EQ(Seen.This, &Firmware.ConOut);
}

TEST(ConsoleTee, SwappingTheConsoleKeepsTheSystemTablesCrcRight) {
  FakeFirmware Firmware;
  // The table's CRC covers HeaderSize bytes, so the size must take in ConOut for the swap to
  // change the sum at all.
  Firmware.SystemTable.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  CHAR16 Buffer[4];
  CONSOLE_TEE Tee;
  InitConsoleTee(&Tee, &Firmware.ConOut, Buffer, 4);
  // The swap returns the console it replaced, which is what the caller needs to put it back later.
  EXPECT_EQ(SwapConsoleOut(&Tee.Protocol), &Firmware.ConOut);
  EXPECT_EQ(Firmware.SystemTable.ConOut, &Tee.Protocol);
  EXPECT_TRUE(Firmware.TableCrcIsRight(&Firmware.SystemTable.Hdr));
  EXPECT_EQ(SwapConsoleOut(&Firmware.ConOut), &Tee.Protocol);
  EXPECT_TRUE(Firmware.TableCrcIsRight(&Firmware.SystemTable.Hdr));
}

// ---------------------------------------------------------------- the report file

// A folder of files in memory, with the ways a real volume says no.
struct FakeFolder {
  // Derives from the protocol so that the pointer handed out can be cast back to reach the folder
  // and the name. The cast holds only for files made by OpenFile, not for Root.
  struct FILE : EFI_FILE_PROTOCOL {
    FakeFolder *Folder;
    std::u16string Name;
  };

  std::map<std::u16string, std::string> Files;
  bool ReadOnly = false;
  bool CanRename = true;
  // In bytes, shared by all files of the folder. Deleting a file does not give its space back.
  size_t SpaceLeft = 1 << 20;
  std::vector<std::unique_ptr<FILE>> Open;
  EFI_FILE_PROTOCOL Root{};

  // Root is a bare protocol with no link to its folder, so OpenFile finds the folder here. Only
  // one FakeFolder may be alive at a time.
  static FakeFolder *Current;
  FakeFolder() {
    Current = this;
    // The root's other members stay null, so the code under test can do nothing with the root but
    // open files.
    Root.Open = OpenFile;
  }
  ~FakeFolder() { Current = nullptr; }

  static FILE *Of(EFI_FILE_PROTOCOL *This) { return static_cast<FILE *>(This); }

  static EFI_STATUS EFIAPI OpenFile(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **New,
                                    const CHAR16 *Name, UINT64 Mode, UINT64) {
    FakeFolder *Self = Current;
    std::u16string Key(Name);
    // Keys carry no leading backslash, so the path \glyphdump-report.txt and the key
    // glyphdump-report.txt name the same file.
    if (Key[0] == u'\\') Key = Key.substr(1);
    const bool Exists = Self->Files.count(Key) != 0;
    if (!Exists && (Mode & EFI_FILE_MODE_CREATE) == 0) return EFI_NOT_FOUND;
    // Comes before the file is added, so a refused open leaves no empty file behind.
    if (Self->ReadOnly && (Mode & EFI_FILE_MODE_WRITE) != 0) return EFI_WRITE_PROTECTED;
    // An existing file keeps its content: opening does not truncate.
    if (!Exists) Self->Files[Key] = "";
    auto File = std::make_unique<FILE>();
    *static_cast<EFI_FILE_PROTOCOL *>(File.get()) =
        EFI_FILE_PROTOCOL{0, nullptr, Close, Delete, nullptr, Write, nullptr, nullptr,
                          GetInfo, SetInfo, Flush};
    File->Folder = Self;
    File->Name = Key;
    *New = File.get();
    // The folder owns the handle until it is destroyed, so the pointer stays valid even after
    // Close.
    Self->Open.push_back(std::move(File));
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This) {
    // A write through a closed handle would land under the empty name and show up when Files is
    // compared.
    Of(This)->Name.clear();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Delete(EFI_FILE_PROTOCOL *This) {
    // Must come before Close, which clears the name the erase needs.
    Of(This)->Folder->Files.erase(Of(This)->Name);
    return Close(This);
  }
  static EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL *This, UINTN *Size, const VOID *Data) {
    FakeFolder *Self = Of(This)->Folder;
    // All or nothing: a write larger than the space left stores no bytes and reports a size of 0.
    if (*Size > Self->SpaceLeft) {
      *Size = 0;
      return EFI_VOLUME_FULL;
    }
    Self->SpaceLeft -= *Size;
    // Appends at the end in every case, so old content that was not removed first would stay in
    // front of the new text.
    Self->Files[Of(This)->Name].append(static_cast<const char *>(Data), *Size);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL *) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *, UINTN *Size,
                                   VOID *Buffer) {
    const std::u16string &Name = Of(This)->Name;
    // The name is counted with its terminator: the 20 characters of glyphdump-report.txt take 42
    // bytes after the fixed part. A smaller buffer gets the needed size back, so the caller can
    // ask again.
    const UINTN Needed = offsetof(EFI_FILE_INFO, FileName) + (Name.size() + 1) * 2;
    if (*Size < Needed) {
      *Size = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    auto *Info = static_cast<EFI_FILE_INFO *>(Buffer);
    *Info = EFI_FILE_INFO{};
    Info->Size = Needed;
    std::memcpy(Info->FileName, Name.c_str(), (Name.size() + 1) * sizeof(CHAR16));
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *, UINTN,
                                   const VOID *Buffer) {
    FakeFolder *Self = Of(This)->Folder;
    // Stands for a volume that refuses to rename, which forces the save to reach the final name
    // another way.
    if (!Self->CanRename) return EFI_ACCESS_DENIED;
    std::u16string To(static_cast<const EFI_FILE_INFO *>(Buffer)->FileName);
    if (To[0] == u'\\') To = To.substr(1);
    // A file already under the new name is replaced. The handle then follows the file to its new
    // name, so a later Delete removes the renamed file.
    Self->Files[To] = Self->Files[Of(This)->Name];
    Self->Files.erase(Of(This)->Name);
    Of(This)->Name = To;
    return EFI_SUCCESS;
  }
};
FakeFolder *FakeFolder::Current;

// What the shell writes for a redirection: a byte-order mark, then UCS-2.
std::string Ucs2File(const std::u16string &Text) {
  std::string Bytes = "\xFF\xFE";
  // Low byte first, matching the mark FF FE: the letter T, 0x0054, becomes 54 00.
  for (char16_t C : Text) Bytes += {char(C & 0xFF), char(C >> 8)};
  return Bytes;
}

// 41 characters, so the saved file is 2 + 82 = 84 bytes.
const std::u16string kReport = u"This is [2]x[1]\r\n00AB   1000   FF01\r\n *\r\n";

EFI_STATUS Save(FakeFolder &Folder, const std::u16string &Text = kReport) {
  return SaveReport(&Folder.Root, u"\\glyphdump-report.txt", u"\\glyphdump-report.new",
                    Text.data(), Text.size());
}

TEST(ReportFile, SavesTheTextAsTheShellWritesARedirectedFile) {
  FakeFirmware Firmware;
  // With and without rename the folder must end the same: the report under its final name and no
  // spare beside it.
  for (bool CanRename : {true, false}) {
    FakeFolder Folder;
    Folder.CanRename = CanRename;
    EXPECT_EQ(Save(Folder), EFI_SUCCESS);
    EXPECT_EQ(Folder.Files, (std::map<std::u16string, std::string>{
                                {u"glyphdump-report.txt", Ucs2File(kReport)}}))
        << (CanRename ? "renamed" : "written again");
  }
}

// An old report, and a spare an earlier run left behind, give way to the new one.
TEST(ReportFile, ReplacesAnOldReportOnlyOnceTheNewOneIsWhole) {
  FakeFirmware Firmware;
  for (bool CanRename : {true, false}) {
    FakeFolder Folder;
    Folder.CanRename = CanRename;
    Folder.Files[u"glyphdump-report.txt"] = Ucs2File(u"old");
    // If the spare were written without being emptied first, its old bytes would stand in front of
    // the new report, since the fake appends.
    Folder.Files[u"glyphdump-report.new"] = Ucs2File(u"half");
    EXPECT_EQ(Save(Folder), EFI_SUCCESS);
    EXPECT_EQ(Folder.Files, (std::map<std::u16string, std::string>{
                                {u"glyphdump-report.txt", Ucs2File(kReport)}}));
  }
}

// In each case the old report must be intact and no spare may remain. The third case leaves 20
// bytes, fewer than the 84 needed, and the status of the refusal must reach the caller.
TEST(ReportFile, AVolumeThatSaysNoKeepsWhatItHad) {
  FakeFirmware Firmware;
  const std::string Old = Ucs2File(u"old report");
  struct Case {
    const char *Name;
    bool ReadOnly;
    size_t SpaceLeft;
    EFI_STATUS Status;
  };
  const Case Cases[] = {
      {"read-only", true, 1 << 20, EFI_WRITE_PROTECTED},
      {"full at once", false, 0, EFI_VOLUME_FULL},
      {"full halfway", false, 20, EFI_VOLUME_FULL},
  };
  for (const Case &Each : Cases) {
    FakeFolder Folder;
    Folder.Files[u"glyphdump-report.txt"] = Old;
    Folder.ReadOnly = Each.ReadOnly;
    Folder.SpaceLeft = Each.SpaceLeft;
    EXPECT_EQ(Save(Folder), Each.Status) << Each.Name;
    EXPECT_EQ(Folder.Files, (std::map<std::u16string, std::string>{
                                {u"glyphdump-report.txt", Old}}))
        << Each.Name;
  }
}

}  // namespace

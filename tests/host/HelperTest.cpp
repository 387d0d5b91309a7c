// What the helper images share: their image entry, tables' CRCs, text and
// the files of their own volume.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/FakeFirmware.h"
#include "tests/support/FakeVolume.h"
#include "uefi-helpers/HelperImage.h"
#include "uefi-helpers/TableCrc.h"
#include "uefi-helpers/Text.h"
#include "uefi-helpers/VolumeFiles.h"

namespace {

// What the image's routine found when the entry called it.
struct RoutineCall {
  int Calls = 0;
  EFI_HANDLE ImageHandle = nullptr;
  EFI_SYSTEM_TABLE *SystemTable = nullptr;
  EFI_BOOT_SERVICES *BootServices = nullptr;
} gRoutine;

EFI_STATUS Routine() {
  ++gRoutine.Calls;
  gRoutine.ImageHandle = gImageHandle;
  gRoutine.SystemTable = gST;
  gRoutine.BootServices = gBS;
  return EFI_WARN_STALE_DATA;
}

}  // namespace

HELPER_IMAGE_ENTRY(Routine)

namespace {

TEST(HelperImageEntry, RecordsTheTablesAndReturnsWhatTheRoutineReturns) {
  FakeFirmware Firmware;
  gRoutine = RoutineCall{};
  gST = nullptr;
  gBS = nullptr;
  EXPECT_EQ(_ModuleEntryPoint(Firmware.ImageHandle, &Firmware.SystemTable), EFI_WARN_STALE_DATA);
  EXPECT_EQ(gRoutine.Calls, 1);
  EXPECT_EQ(gRoutine.ImageHandle, Firmware.ImageHandle);
  EXPECT_EQ(gRoutine.SystemTable, &Firmware.SystemTable);
  EXPECT_EQ(gRoutine.BootServices, &Firmware.BootServices);
}

// As the layer's library constructor: the routine would fault on its first call.
TEST(HelperImageEntry, ATableWithoutBootServicesOrAConsoleEndsTheImage) {
  const struct {
    const char *Name;
    bool NoTable;
    bool NoBootServices;
    bool NoConsole;
  } Cases[] = {
      {"no system table", true, false, false},
      {"no boot services", false, true, false},
      {"no console", false, false, true},
  };
  for (const auto &Case : Cases) {
    FakeFirmware Firmware;
    gRoutine = RoutineCall{};
    if (Case.NoBootServices) Firmware.SystemTable.BootServices = nullptr;
    if (Case.NoConsole) Firmware.SystemTable.ConOut = nullptr;
    EXPECT_EQ(_ModuleEntryPoint(Firmware.ImageHandle,
                                Case.NoTable ? nullptr : &Firmware.SystemTable),
              EFI_UNSUPPORTED)
        << Case.Name;
    EXPECT_EQ(gRoutine.Calls, 0) << Case.Name;
  }
}

// The fake's own CRC-32 judges: a table changed after its CRC was set reads
// wrong until it is set again, and checking never changes the header.
TEST(TableCrc, FollowsTheTableAndCheckingLeavesItAsItWas) {
  FakeFirmware Firmware;
  EFI_TABLE_HEADER &Header = Firmware.BootServices.Hdr;
  Header.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  Header.CRC32 = 0x12345678;
  EXPECT_FALSE(TableCrcIsRight(&Header));
  EXPECT_EQ(Header.CRC32, 0x12345678u);

  UpdateTableCrc(&Header);
  EXPECT_TRUE(Firmware.TableCrcIsRight(&Header));
  EXPECT_TRUE(TableCrcIsRight(&Header));
  const UINT32 Right = Header.CRC32;

  Firmware.BootServices.Reserved = &Header;
  EXPECT_FALSE(TableCrcIsRight(&Header)) << "a changed member past the header";
  EXPECT_EQ(Header.CRC32, Right);
  UpdateTableCrc(&Header);
  EXPECT_TRUE(Firmware.TableCrcIsRight(&Header));
  EXPECT_NE(Header.CRC32, Right);
}

TEST(Text, LengthsCountToTheNul) {
  EXPECT_EQ(TextLength(u""), 0u);
  EXPECT_EQ(TextLength(u"GlyphDump.efi"), 13u);
  EXPECT_EQ(NameBytes(u""), 2u);
  EXPECT_EQ(NameBytes(u"\\GlyphDump.efi"), 30u);
}

TEST(Text, PrefixesAndWholeTexts) {
  const struct {
    const char16_t *Text;
    const char16_t *Other;
    const char16_t *Rest;  // what follows Other in Text; nullptr: Text does not start with it
    bool Same;
  } Cases[] = {
      {u"glyph:two-by-one", u"glyph:", u"two-by-one", false},
      {u"two-by-one", u"two-by-one", u"", true},
      {u"two-by-one-x", u"two-by-one", u"-x", false},
      {u"two-by", u"two-by-one", nullptr, false},
      {u"locate:1", u"locate-font:", nullptr, false},
      {u"", u"", u"", true},
      {u"x", u"", u"x", false},
  };
  for (const auto &Case : Cases) {
    const std::string Name = Narrow(Case.Text) + " / " + Narrow(Case.Other);
    const CHAR16 *Rest = nullptr;
    EXPECT_EQ(StartsWith(Case.Text, Case.Other, &Rest), Case.Rest != nullptr) << Name;
    if (Case.Rest != nullptr) {
      ASSERT_NE(Rest, nullptr) << Name;
      EXPECT_EQ(std::u16string(Rest), Case.Rest) << Name;
    }
    EXPECT_EQ(SameText(Case.Text, Case.Other), Case.Same) << Name;
    EXPECT_EQ(SameText(Case.Other, Case.Text), Case.Same) << Name << ", the other way";
  }
}

// ---------------------------------------------------------------- files of the own volume

constexpr UINTN kReadLimit = 64;

std::string FileOf(size_t Bytes) {
  std::string Text;
  for (size_t Index = 0; Index < Bytes; ++Index) Text += char('a' + Index % 26);
  return Text;
}

// Up to its limit a file is read whole, through reads as short as the volume
// makes them; past it, it is refused and nothing is kept.
TEST(ReadFromOwnVolume, ReadsAFileUpToItsLimitAndRefusesOnePast) {
  const struct {
    size_t Bytes;
    size_t Chunk;  // the most the volume hands out a read
    EFI_STATUS Status;
  } Cases[] = {
      {0, SIZE_MAX, EFI_SUCCESS},
      {kReadLimit - 1, SIZE_MAX, EFI_SUCCESS},
      {kReadLimit, SIZE_MAX, EFI_SUCCESS},
      {kReadLimit, 7, EFI_SUCCESS},
      {kReadLimit, 1, EFI_SUCCESS},
      {kReadLimit + 1, SIZE_MAX, EFI_BUFFER_TOO_SMALL},
      {kReadLimit + 1, 7, EFI_BUFFER_TOO_SMALL},
      {3 * kReadLimit, SIZE_MAX, EFI_BUFFER_TOO_SMALL},
  };
  for (const auto &Case : Cases) {
    const std::string Name = std::to_string(Case.Bytes) + " bytes, " +
                             (Case.Chunk == SIZE_MAX ? "whole reads" : "short reads");
    FakeFirmware Firmware;
    FakeVolume Volume(Firmware);
    Volume.Files[u"list.txt"] = FileOf(Case.Bytes);
    Volume.ReadChunk = Case.Chunk;
    UINT8 *Data = nullptr;
    UINTN Size = 99;
    EXPECT_EQ(ReadFromOwnVolume(u"\\list.txt", kReadLimit, &Data, &Size), Case.Status) << Name;
    EXPECT_EQ(Volume.StillOpen(), 0u) << Name << ": a file or the root left open";
    if (Case.Status == EFI_SUCCESS) {
      EXPECT_NE(Data, nullptr) << Name;
      if (Data == nullptr) continue;
      EXPECT_EQ(std::string(reinterpret_cast<char *>(Data), Size), FileOf(Case.Bytes)) << Name;
      EXPECT_TRUE(Firmware.FreedPool.empty()) << Name;
      EXPECT_EQ(gBS->FreePool(Data), EFI_SUCCESS) << Name << ": the caller's to free";
    } else {
      EXPECT_EQ(Data, nullptr) << Name;
      EXPECT_EQ(Size, 0u) << Name;
      EXPECT_EQ(Firmware.FreedPool.size(), 1u) << Name << ": the buffer went back to the pool";
    }
  }
}

// The root is closed once the file is open, and the file once it is read.
TEST(ReadFromOwnVolume, ClosesTheRootThenReadsToTheEndThenClosesTheFile) {
  FakeFirmware Firmware;
  FakeVolume Volume(Firmware);
  Volume.Files[u"list.txt"] = FileOf(10);
  Volume.ReadChunk = 4;
  UINT8 *Data = nullptr;
  UINTN Size = 0;
  ASSERT_EQ(ReadFromOwnVolume(u"\\list.txt", kReadLimit, &Data, &Size), EFI_SUCCESS);
  EXPECT_EQ(Volume.Calls,
            (std::vector<std::string>{"open-volume", "open \\list.txt", "close /",
                                      "read list.txt 64", "read list.txt 60", "read list.txt 56",
                                      "read list.txt 54", "close list.txt"}));
  gBS->FreePool(Data);
}

TEST(ReadFromOwnVolume, SaysWhyNothingWasRead) {
  const struct {
    const char *Name;
    bool WithVolume;
    EFI_STATUS OpenVolume;
    const char16_t *File;
    EFI_STATUS Read;
    size_t ReadsBefore;
    EFI_STATUS Status;
    size_t Freed;
  } Cases[] = {
      {"no volume", false, EFI_SUCCESS, u"\\list.txt", EFI_SUCCESS, 0, EFI_UNSUPPORTED, 0},
      {"the volume does not open", true, EFI_MEDIA_CHANGED, u"\\list.txt", EFI_SUCCESS, 0,
       EFI_MEDIA_CHANGED, 0},
      {"no such file", true, EFI_SUCCESS, u"\\other.txt", EFI_SUCCESS, 0, EFI_NOT_FOUND, 0},
      {"the first read fails", true, EFI_SUCCESS, u"\\list.txt", EFI_DEVICE_ERROR, 0,
       EFI_DEVICE_ERROR, 1},
      {"a later read fails", true, EFI_SUCCESS, u"\\list.txt", EFI_DEVICE_ERROR, 2,
       EFI_DEVICE_ERROR, 1},
  };
  for (const auto &Case : Cases) {
    FakeFirmware Firmware;
    std::unique_ptr<FakeVolume> Volume;
    if (Case.WithVolume) {
      Volume = std::make_unique<FakeVolume>(Firmware);
      Volume->Files[u"list.txt"] = FileOf(20);
      Volume->ReadChunk = 4;
      Volume->OpenVolumeFailure = Case.OpenVolume;
      Volume->ReadFailure = Case.Read;
      Volume->ReadsBeforeFailure = Case.ReadsBefore;
    }
    UINT8 *Data = nullptr;
    UINTN Size = 99;
    EXPECT_EQ(ReadFromOwnVolume(Case.File, kReadLimit, &Data, &Size), Case.Status) << Case.Name;
    EXPECT_EQ(Data, nullptr) << Case.Name;
    EXPECT_EQ(Size, 0u) << Case.Name;
    EXPECT_EQ(Firmware.FreedPool.size(), Case.Freed) << Case.Name;
    if (Volume) EXPECT_EQ(Volume->StillOpen(), 0u) << Case.Name;
  }
}

}  // namespace

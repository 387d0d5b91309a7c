// What the helper images share: their image entry, tables' CRCs and text.
#include <gtest/gtest.h>

#include "tests/support/FakeFirmware.h"
#include "uefi-helpers/HelperImage.h"
#include "uefi-helpers/TableCrc.h"
#include "uefi-helpers/Text.h"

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

}  // namespace

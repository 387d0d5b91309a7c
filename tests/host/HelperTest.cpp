// The small helpers the helper images share: tables' CRCs and text.
#include <gtest/gtest.h>

#include "tests/support/FakeFirmware.h"
#include "uefi-helpers/TableCrc.h"
#include "uefi-helpers/Text.h"

namespace {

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

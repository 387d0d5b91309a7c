// The small helpers the helper images share: text.
#include <gtest/gtest.h>

#include "tests/support/FakeFirmware.h"
#include "uefi-helpers/Text.h"

namespace {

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
